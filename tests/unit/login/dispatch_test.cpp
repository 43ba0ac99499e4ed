/*
 * Drives the login from its options to the flow it picks, using config files in a temporary
 * directory and failures that need no real provider. The text of an error shows how far a login
 * got and which branch it took. Flag decoding and the Azure AD settings are tested through the
 * detail functions directly, where the resulting values can be read.
 */
#include "login/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "platform/base/base64.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"
#include "testkit/matchers.h"
#include "testkit/tempdir.h"

namespace login {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::FailsWithMessage;
using testkit::Succeeds;

// The plugin variable starts out unset for each test, so the environment of whoever runs the tests
// cannot change the command arguments. Tests that need it set it themselves.
class Dispatch : public ::testing::Test {
 protected:
  testkit::TempDir dir_;
  testkit::ScopedEnv env_{"BRAMBLE_AUTH_PLUGIN", std::nullopt};
};

TEST_F(Dispatch, DefaultConfigLivesUnderHome) {
  // With no LoginConfig in the options the path has to come from HOME. The fresh directory holds
  // no such file, so the login fails, and its error reveals the path that was tried.
  env_.Set("HOME", dir_.path().string());
  std::ostringstream out;
  LoginOptions opts;
  opts.Cluster = "c1";
  EXPECT_THAT(LoginMain(out, opts, {}),
              FailsWithMessage(HasSubstr(dir_.Path(".config/halyard/kestrel/kubectl-kestrel-config.yaml"))));
}

// Both blocks sit under the one preferred method, so the error prefix is what tells the flows
// apart. The issuer is a loopback port where no provider is expected, which ends the OIDC flow at
// provider setup, before any browser or LDAP host matters.
TEST_F(Dispatch, AMethodWithOIDCAndLDAPTakesTheOIDCFlow) {
  LoginOptions opts;
  opts.Cluster = "c1";
  opts.LoginConfig = dir_.Write("login-config.yaml",
                                "apiVersion: authentication.kestrel.dev/v2alpha1\nkind: ClientConfig\nspec:\n"
                                "  name: c1\n  server: https://c1.example:6443\n  preferredAuthentication: m\n"
                                "  authentication:\n  - name: m\n"
                                "    oidc:\n      clientID: cid\n      issuerURI: http://127.0.0.1:1\n"
                                "      kubectlRedirectURI: http://127.0.0.1:0/cb\n"
                                "    ldap:\n      host: ldap.example:636\n");
  std::ostringstream out;
  EXPECT_THAT(LoginMain(out, opts, {}),
              FailsWithMessage(StartsWith("OIDC login failed: failed to set up OIDC credential exchange handlers: "
                                          "unable to set up new provider: ")));
}

// What `base64` prints by default: 76 columns, then a line break (CRLF from a Windows
// clipboard too). Line breaks inside are skipped; anything else is refused.
TEST_F(Dispatch, LDAPCredentialsMayBeWrappedBase64) {
  const std::string password(70, 'p');  // 96 base64 characters: one line break
  std::string wrapped = platform::base64::StdEncode(password);
  // The break goes in after character 76, which leaves 20 characters on the second line.
  wrapped.insert(76, "\n");
  LoginOptions opts;
  opts.Cluster = "c1";
  opts.LoginConfig = dir_.Write("login-config.yaml",
                                "apiVersion: authentication.kestrel.dev/v2alpha1\nkind: ClientConfig\nspec:\n"
                                "  name: c1\n  server: https://c1.example:6443\n  preferredAuthentication: m\n"
                                "  authentication:\n  - name: m\n    ldap:\n      host: ldap.example:636\n");
  // The CRLF falls between two base64 groups: YWxp decodes to "ali" and Y2U= to "ce". The newline
  // at the end has to be ignored too.
  opts.LDAPUserName = "YWxp\r\nY2U=\n";
  opts.LDAPPassword = wrapped;
  std::ostringstream out;
  // Parsing alone is called here, so the decoded credentials can be compared without reaching the
  // LDAP host.
  const clientconfig::LoginConfigSource source(opts.LoginConfig);
  auto cfg = detail::ParseLoginFlags(out, opts, source);
  ASSERT_THAT(cfg, Succeeds());
  EXPECT_EQ(cfg->LDAPUserName, "alice");
  EXPECT_EQ(cfg->LDAPPassword, password);

  // A space is not a line break, so the value is refused, and the error names the flag it came
  // from.
  opts.LDAPPassword = "cGFz cw==";
  EXPECT_THAT(detail::ParseLoginFlags(out, opts, source),
              FailsWithMessage(StartsWith("unable to base64 decode the --ldap-password flag: illegal base64 data")));
}

TEST_F(Dispatch, AzureADSettingsAndIssuerLookup) {
  LoginConfig cfg;
  cfg.User = "u";
  cfg.KubeConfig = "/k";
  cfg.DryRun = true;
  cfg.ClientConfig.Spec.Name = "c1";
  cfg.ClientConfig.Spec.Server = "https://c1";
  cfg.ClientConfig.Spec.CertificateAuthorityData = "PEM";
  clientconfig::v2alpha1::AzureADProviderConfig azure;
  azure.ClientID = "aid";
  azure.ClientSecret = "asecret";
  azure.KubectlRedirectURI = "http://localhost:8000/cb";
  azure.Tenant = "t1";
  // The variable is set around this one call: the command arguments depend on it as well as on the
  // settings passed in. The later call, made after it is unset, gets an empty list.
  env_.Set("BRAMBLE_AUTH_PLUGIN", "1");
  OIDCConfig oc = detail::AzureOIDCConfig(cfg, azure, "bramble", "https://issuer/v2.0");
  env_.Unset("BRAMBLE_AUTH_PLUGIN");
  EXPECT_EQ(oc.CommandName, "bramble");
  EXPECT_EQ(oc.CommandArgs, (std::vector<std::string>{"kestrel", "auth"}));
  EXPECT_EQ(oc.IssuerURL, "https://issuer/v2.0");
  EXPECT_EQ(oc.Scopes, "openid,email,profile,offline_access");
  EXPECT_TRUE(oc.EnableAccessToken);
  EXPECT_TRUE(oc.IDPCACert.empty() && oc.ExtraParams.empty());
  // Joining the fields lets one comparison cover them all; as the values differ, two swapped
  // fields would change the result.
  EXPECT_EQ(oc.ClientID + oc.ClientSecret + oc.KubectlRedirectURI, "aidasecrethttp://localhost:8000/cb");
  EXPECT_EQ(oc.ClusterName + oc.ClusterServer + oc.ClusterCACert + oc.User + oc.KubeConfig, "c1https://c1PEMu/k");
  EXPECT_TRUE(oc.DryRun);
  EXPECT_EQ(detail::AzureOIDCConfig(cfg, azure, "/bin/k", "i").CommandArgs, std::vector<std::string>{});

  // The lookup's failure, and a found issuer handed to the OIDC login (whose own
  // discovery then fails on the empty issuer).
  int status = 404;
  testkit::HttpPeer server([&](httplib::Server& s) {
    // Any path is answered, so this test does not fix which discovery address is asked for. The
    // handler reads status by reference, which lets the next case change the answer while the
    // server keeps running.
    s.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(R"({"issuer":""})", "application/json");
    });
  });
  const std::string base = server.URL();
  EXPECT_THAT(detail::AzureADFlowWithIssuerURI(cfg, azure, "k", base),
              FailsWithMessage("unable to obtain Issuer URI for Azure AD from Discovery Document: received an "
                               "unexpected 404 status while fetching discovery document of Azure AD"));
  // The body stays the same, so the status alone moves the failure from the issuer lookup to the
  // OIDC login that follows it.
  status = 200;
  EXPECT_THAT(detail::AzureADFlowWithIssuerURI(cfg, azure, "k", base),
              FailsWithMessage(StartsWith("unable to execute flow for Azure AD: failed to set up OIDC credential "
                                          "exchange handlers: unable to set up new provider: ")));
}

}  // namespace
}  // namespace login
