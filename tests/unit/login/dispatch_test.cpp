#include "login/dispatch.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace login {
namespace {

namespace fs = std::filesystem;

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("dispatch_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    ::unsetenv("BRAMBLE_AUTH_PLUGIN");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(Dispatch, DefaultConfigLivesUnderHome) {
  const char* oldHome = std::getenv("HOME");
  const std::string saved = oldHome ? oldHome : "";
  ::setenv("HOME", dir_.c_str(), 1);
  std::ostringstream out;
  LoginOptions opts;
  opts.Cluster = "c1";
  auto r = loginMain(out, opts);
  ::setenv("HOME", saved.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find((dir_ / ".config/halyard/kestrel/kubectl-kestrel-config.yaml").string()),
            std::string::npos)
      << r.error().Message();
}

TEST_F(Dispatch, AMethodWithOIDCAndLDAPTakesTheOIDCFlow) {
  LoginOptions opts;
  opts.Cluster = "c1";
  opts.LoginConfig = (dir_ / "login-config.yaml").string();
  std::ofstream(opts.LoginConfig) << "apiVersion: authentication.kestrel.dev/v2alpha1\nkind: ClientConfig\nspec:\n"
                                     "  name: c1\n  server: https://c1.example:6443\n  preferredAuthentication: m\n"
                                     "  authentication:\n  - name: m\n"
                                     "    oidc:\n      clientID: cid\n      issuerURI: http://127.0.0.1:1\n"
                                     "      kubectlRedirectURI: http://127.0.0.1:0/cb\n"
                                     "    ldap:\n      host: ldap.example:636\n";
  std::ostringstream out;
  auto r = loginMain(out, opts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(
      "OIDC login failed: failed to set up OIDC credential exchange handlers: unable to set up new provider: "))
      << r.error().Message();
}

TEST_F(Dispatch, AzureADSettingsAndIssuerLookup) {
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
  ::setenv("BRAMBLE_AUTH_PLUGIN", "", 1);
  OIDCConfig oc = azureOIDCConfig(cfg, azure, "bramble", "https://issuer/v2.0");
  ::unsetenv("BRAMBLE_AUTH_PLUGIN");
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
  httplib::Server server;
  server.set_keep_alive_max_count(1);
  int status = 404;
  server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(R"({"issuer":""})", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto r = azureADFlowWithIssuerURI(cfg, azure, "k", base);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "unable to obtain Issuer URI for Azure AD from Discovery Document: received an unexpected 404 status while "
            "fetching discovery document of Azure AD");
  status = 200;
  r = azureADFlowWithIssuerURI(cfg, azure, "k", base);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(
      "unable to execute flow for Azure AD: failed to set up OIDC credential exchange handlers: unable to set up new "
      "provider: "))
      << r.error().Message();
  server.stop();
  t.join();
}

}  // namespace
}  // namespace login
