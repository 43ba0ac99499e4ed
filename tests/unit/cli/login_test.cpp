#include "cli/login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cli/root.h"
#include "release/embedfs.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"
#include "testkit/matchers.h"
#include "testkit/tempdir.h"

namespace cli {
namespace {

using testkit::FailsWithMessage;
using ::testing::StartsWith;

struct Outcome {
  int status;
  std::string out;
};

class Login : public ::testing::Test {
 protected:
  // A configuration of the clusters given as (name, method YAML) pairs.
  std::string Config(const std::vector<std::pair<std::string, std::string>>& clusters) {
    std::string text;
    for (const auto& [name, method] : clusters) {
      if (!text.empty()) text += "\n---\n";
      text += "apiVersion: authentication.kestrel.dev/v2alpha1\nkind: ClientConfig\nspec:\n  name: " + name +
              "\n  server: https://" + name + ".example:6443\n  preferredAuthentication: m\n"
              "  authentication:\n  - name: m\n" + method;
    }
    return dir_.Write("login-config.yaml", text);
  }

  Outcome Exec(std::vector<std::string> args) {
    std::ostringstream out;
    auto root = NewRoot(out, release::ReleaseFS());
    args.insert(args.begin(), "login");
    int status = Execute(*root, args, out);
    return {status, out.str()};
  }

  testkit::TempDir dir_;
  testkit::ScopedEnv env_{"BRAMBLE_AUTH_PLUGIN", std::nullopt};
};

const std::string kOIDC =
    "    oidc:\n      clientID: cid\n      issuerURI: http://127.0.0.1:1\n"
    "      kubectlRedirectURI: http://127.0.0.1:0/cb\n";
const std::string kLDAP = "    ldap:\n      host: ldap.example:636\n";
const std::string kBoth = kOIDC + "    ldap:\n      host: ldap.example:636\n";

TEST_F(Login, WithoutClusterListsTheClustersAndSucceeds) {
  const std::string cfg = Config({{"c1", kOIDC}, {"c2", kLDAP}});
  for (std::vector<std::string> extra : {std::vector<std::string>{}, {"--validate"}}) {
    std::vector<std::string> args = {"--login-config", cfg};
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome r = Exec(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "Please use the --cluster flag to specify a cluster from the list below:\n\nSource: " + cfg +
                  "\n\nClusters:\n1. Cluster: c1 ServerIP: https://c1.example:6443\n"
                  "2. Cluster: c2 ServerIP: https://c2.example:6443\n");
  }
}

TEST_F(Login, FlagChecksAndTheirMessages) {
  const std::string cfg = Config({{"c1", kOIDC}, {"c2", kLDAP}});
  const std::string p = "Error: unable to parse login command flags: ";
  struct Case {
    std::vector<std::string> args;
    std::string want;  // the whole output, or its start when it ends with "..."
  } cases[] = {
      {{"--cluster", "c1", "--validate"}, "Validated command input flags.\n"},
      {{"--cluster", "c1", "--kubeconfig", cfg}, p + "same file specified for --kubeconfig and --login-config flags\n"},
      {{"--cluster", "nope"},
       p + "invoke the login command without the --cluster flag to see available cluster options: unable to read "
           "ClientConfig file: ..."},
      {{"--cluster", "c1", "--preferred-auth", "other"}, p + "invalid ClientConfig selected: ..."},
      {{"--cluster", "c2", "--ldap-username", "dXNlcg==", "--ldap-password", "!!"},
       p + "unable to base64 decode the --ldap-password flag: ..."},
      {{"--cluster", "c2", "--ldap-username", "dXNlcg==", "--ldap-password", "cGFzcw=="},
       "Error: LDAP login failed: certificateAuthorityData is not provided for the cluster in the login "
       "configuration file\n"},
      {{"--cluster", "c2", "--ldap-username", "dXNlcg=="},
       "Error: LDAP login failed: unable to create bearer token: username, password, audience, and host must be "
       "specified to create ldap bearer token\n"},
      {{"--cluster", "c1", "--server", "https://api.example"}, "Error: login with --server is not supported yet\n"},
      {{"--cluster", "c1", "--login-config-cert", "/nonexistent/ca.pem"},
       "Error: unable to read login-config URL CA certificate file: open /nonexistent/ca.pem: no such file or "
       "directory\n"},
  };
  for (Case& c : cases) {
    if (std::find(c.args.begin(), c.args.end(), "--login-config") == c.args.end()) {
      c.args.insert(c.args.begin(), {"--login-config", cfg});
    }
    Outcome r = Exec(c.args);
    const bool ok = c.want.ends_with("...") ? r.out.starts_with(c.want.substr(0, c.want.size() - 3)) : r.out == c.want;
    EXPECT_TRUE(ok) << c.args[2] << " " << c.args[3] << "\n got: " << r.out << "want: " << c.want;
    EXPECT_EQ(r.status, c.want.starts_with("Error:") ? 1 : 0) << r.out;
  }
}

TEST_F(Login, DefaultConfigLivesUnderHome) {
  env_.Set("HOME", dir_.path().string());
  Outcome r = Exec({"--cluster", "c1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(dir_.Path(".config/halyard/kestrel/kubectl-kestrel-config.yaml")), std::string::npos) << r.out;
}

TEST_F(Login, AMethodWithOIDCAndLDAPTakesTheOIDCFlow) {
  const std::string cfg = Config({{"c1", kBoth}});
  Outcome r = Exec({"--login-config", cfg, "--cluster", "c1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("Error: OIDC login failed: failed to set up OIDC credential exchange handlers: "
                                "unable to set up new provider: "))
      << r.out;
}

TEST_F(Login, AzureADSettingsAndIssuerLookup) {
  loginConfig cfg;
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
  env_.Set("BRAMBLE_AUTH_PLUGIN", "");
  login::OIDCConfig oc = azureOIDCConfig(cfg, azure, "bramble", "https://issuer/v2.0");
  env_.Unset("BRAMBLE_AUTH_PLUGIN");
  EXPECT_EQ(oc.CommandName, "bramble");
  EXPECT_EQ(oc.CommandArgs, (std::vector<std::string>{"kestrel", "auth"}));
  EXPECT_EQ(oc.IssuerURL, "https://issuer/v2.0");
  EXPECT_EQ(oc.Scopes, "openid,email,profile,offline_access");
  EXPECT_TRUE(oc.EnableAccessToken);
  EXPECT_TRUE(oc.IDPCACert.empty() && oc.ExtraParams.empty());
  EXPECT_EQ(oc.ClientID + oc.ClientSecret + oc.KubectlRedirectURI, "aidasecrethttp://localhost:8000/cb");
  EXPECT_EQ(oc.ClusterName + oc.ClusterServer + oc.ClusterCACert + oc.User + oc.KubeConfig, "c1https://c1PEMu/k");
  EXPECT_TRUE(oc.DryRun);
  EXPECT_EQ(azureOIDCConfig(cfg, azure, "/bin/k", "i").CommandArgs, std::vector<std::string>{});

  // The lookup's failure, and a found issuer handed to the OIDC login (whose own
  // discovery then fails on the empty issuer).
  int status = 404;
  testkit::HttpPeer server([&](httplib::Server& s) {
    s.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(R"({"issuer":""})", "application/json");
    });
  });
  const std::string base = server.URL();
  EXPECT_THAT(azureADFlowWithIssuerURI(cfg, azure, "k", base),
              FailsWithMessage("unable to obtain Issuer URI for Azure AD from Discovery Document: received an "
                               "unexpected 404 status while fetching discovery document of Azure AD"));
  status = 200;
  EXPECT_THAT(azureADFlowWithIssuerURI(cfg, azure, "k", base),
              FailsWithMessage(StartsWith("unable to execute flow for Azure AD: failed to set up OIDC credential "
                                          "exchange handlers: unable to set up new provider: ")));
}

}  // namespace
}  // namespace cli
