#include "entries/kubeconfig_entries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/env.h"
#include "testkit/files.h"
#include "testkit/matchers.h"
#include "testkit/tempdir.h"
#include "testkit/yaml_file.h"

namespace entries {
namespace {

namespace fs = std::filesystem;
using platform::yaml::Node;
using ::testing::AllOf;
using ::testing::StartsWith;
using testkit::FailsWith;
using testkit::FailsWithMessage;
using testkit::Succeeds;

OIDCOutConfig ValidOIDC() {
  OIDCOutConfig c;
  c.User = "alice";
  c.ClusterName = "c1";
  c.ClusterServer = "https://c1.example:6443";
  c.CommandName = "/usr/local/bin/kubectl-kestrel";
  c.ClientID = "cid";
  c.ClientSecret = "csecret";
  c.IssuerURL = "https://issuer.example";
  c.RawIDToken = "id.tok.en";
  oidc::Token t;
  t.AccessToken = "at";
  t.RefreshToken = "rt";
  c.OAuth2Token = t;
  return c;
}

TEST(ValidateOutConfigTest, ChecksInOrder) {
  struct Case {
    std::function<void(OIDCOutConfig&)> mutate;
    const char* want;  // nullptr: valid
  } cases[] = {
      {[](OIDCOutConfig&) {}, nullptr},
      {[](OIDCOutConfig& c) { c.IssuerURL = c.ClientID = ""; }, "missing 'IssuerURL' field in out config"},
      {[](OIDCOutConfig& c) { c.ClientID = ""; }, "missing 'ClientID' field in out config"},
      {[](OIDCOutConfig& c) { c.RawIDToken = ""; }, "missing 'RawIDToken' field in out config"},
      {[](OIDCOutConfig& c) { c.OAuth2Token.reset(); }, "missing 'OAuth2Token' field in out config"},
      {[](OIDCOutConfig& c) { c.OAuth2Token->RefreshToken = ""; },
       "missing 'RefreshToken' field in 'OAuth2Token' in out config"},
      // The legacy form needs no access token, command or secret.
      {[](OIDCOutConfig& c) { c.OAuth2Token->AccessToken = c.CommandName = c.ClientSecret = ""; }, nullptr},
      {[](OIDCOutConfig& c) {
         c.EnableAccessToken = true;
         c.OAuth2Token->AccessToken = c.CommandName = "";
       },
       "missing 'AccessToken' field in 'OAuth2Token' in out config"},
      {[](OIDCOutConfig& c) {
         c.EnableAccessToken = true;
         c.CommandName = c.ClientSecret = "";
       },
       "missing 'CommandName' field in out config"},
      {[](OIDCOutConfig& c) {
         c.EnableAccessToken = true;
         c.ClientSecret = "";
       },
       "missing 'ClientSecret' field in out config"},
  };
  int i = 0;
  for (const auto& c : cases) {
    OIDCOutConfig cfg = ValidOIDC();
    c.mutate(cfg);
    auto r = ValidateOutConfig(cfg);
    if (c.want == nullptr) {
      EXPECT_THAT(r, Succeeds()) << i;
    } else {
      EXPECT_THAT(r, FailsWithMessage(c.want)) << i;
    }
    ++i;
  }
}

TEST(CreateArgumentsTest, OrderAndConditions) {
  OIDCOutConfig c = ValidOIDC();
  c.EnableAccessToken = true;
  c.ClientSecret = "";
  EXPECT_EQ(detail::CreateArguments(c),
            (std::vector<std::string>{"token", "--type=oidc", "--id-token=id.tok.en", "--client-id=cid",
                                      "--client-secret=", "--idp-issuer-url=https://issuer.example",
                                      "--refresh-token=rt", "--user=alice", "--access-token=at"}));
  c.ClientSecret = "s p&ce";
  c.KubeConfigPath = "/k/config";
  c.IDPCACert = "Q0E=";
  c.OAuth2Token->Expiry = platform::Time(std::chrono::seconds(1700000000));
  EXPECT_EQ(detail::CreateArguments(c),
            (std::vector<std::string>{"token", "--type=oidc", "--id-token=id.tok.en", "--client-id=cid",
                                      "--client-secret=s p&ce", "--idp-issuer-url=https://issuer.example",
                                      "--refresh-token=rt", "--user=alice", "--kubeconfig-path=/k/config",
                                      "--idp-certificate-authority-data=Q0E=", "--access-token=at",
                                      "--access-token-expiry=1700000000"}));
}

// A cached session's entry: its arguments name the session and carry no secret, in the
// exec form whether or not the access token is wanted, and a public client (no secret)
// is fine since nothing reads a secret from the arguments.
TEST(CreateArgumentsTest, ACachedSessionsEntryCarriesNoSecret) {
  OIDCOutConfig c = ValidOIDC();
  c.TokenCacheKey = std::string(64, 'a');
  c.ClientSecret = "";
  c.KubeConfigPath = "/k/config";
  c.IDPCACert = "Q0E=";
  ASSERT_THAT(ValidateOutConfig(c), Succeeds());
  const AuthInfo info = detail::AuthInfoOIDC(c);
  ASSERT_TRUE(info.Exec);
  EXPECT_FALSE(info.AuthProvider);
  EXPECT_EQ(info.Exec->Args, (std::vector<std::string>{"token", "--type=oidc", "--token-cache=" + std::string(64, 'a'),
                                                       "--idp-issuer-url=https://issuer.example", "--client-id=cid",
                                                       "--user=alice", "--cluster=c1"}));
  c.CommandName = "";
  EXPECT_THAT(ValidateOutConfig(c), FailsWithMessage("missing 'CommandName' field in out config"));
}

// Each test gets its own HOME and no KUBECONFIG, so the default file is ours.
class WriterTest : public ::testing::Test {
 protected:
  static const Node* Named(const Node& doc, const char* list, const std::string& name) {
    const Node* items = doc.Find(list);
    if (items == nullptr) return nullptr;
    for (const auto& item : items->items()) {
      if (item.Find("name")->text() == name) return &item;
    }
    return nullptr;
  }

  testkit::TempHome home_dir_;
  testkit::ScopedEnv env_{"BRAMBLE_AUTH_PLUGIN", std::nullopt};
  const fs::path home_ = home_dir_.path();
};

TEST_F(WriterTest, DefaultFileCreatedWithOneOfEachAndPrivateMode) {
  LDAPUserCreds c;
  c.User = "alice";
  c.ClusterName = "c1";
  c.ClusterServer = "https://c1";
  c.ClusterCACert = "-----BEGIN CERTIFICATE-----\nX\n-----END CERTIFICATE-----\n";
  c.BearerToken = "bearer";
  ASSERT_THAT(ModifyLDAPKubeConfig(c), Succeeds());

  const fs::path file = home_ / ".kube" / "config";
  EXPECT_TRUE(testkit::OwnerOnly(file.string()));
  EXPECT_FALSE(fs::exists(file.string() + ".lock"));
  const Node doc = testkit::ReadYAML(file);
  EXPECT_EQ(doc.Find("clusters")->size(), 1u);
  EXPECT_EQ(doc.Find("users")->size(), 1u);
  EXPECT_EQ(doc.Find("contexts")->size(), 1u);
  EXPECT_EQ(doc.Find("current-context")->text(), "c1-alice");
  const Node& cluster = *Named(doc, "clusters", "c1")->Find("cluster");
  EXPECT_EQ(cluster.size(), 2u);
  EXPECT_EQ(cluster.Find("certificate-authority-data")->text(),
            "LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tClgKLS0tLS1FTkQgQ0VSVElGSUNBVEUtLS0tLQo=");
  const Node& context = *Named(doc, "contexts", "c1-alice")->Find("context");
  EXPECT_EQ(context.Find("cluster")->text(), "c1");
  EXPECT_EQ(context.Find("user")->text(), "alice");
  EXPECT_EQ(Named(doc, "users", "alice")->Find("user")->Find("token")->text(), "bearer");
}

TEST_F(WriterTest, ReplacesEntriesWholeAndKeepsTheRest) {
  const fs::path file = home_ / "explicit.yaml";
  testkit::WriteFile(file,
                     "apiVersion: v1\nkind: Config\n"
                     "clusters:\n- name: c1\n  cluster:\n    server: https://old\n    proxy-url: http://p\n"
                     "- name: keep\n  cluster:\n    server: https://keep\n"
                     "users:\n- name: alice\n  user:\n    token: old\n    username: u\n"
                     "current-context: keep-ctx\n"
                     "preferences:\n  colors: true\n"
                     "extensions:\n- name: e\n  extension:\n    x: 1\n"
                     "x-unknown: stays\n");
  OIDCOutConfig c = ValidOIDC();
  c.KubeConfigPath = file.string();
  c.ClientSecret = "";
  ASSERT_THAT(ModifyOIDCKubeConfig(c), Succeeds());

  const Node doc = testkit::ReadYAML(file);
  const Node& cluster = *Named(doc, "clusters", "c1")->Find("cluster");
  EXPECT_EQ(cluster.size(), 1u);  // only server: no CA given, proxy-url dropped
  EXPECT_EQ(cluster.Find("server")->text(), "https://c1.example:6443");
  EXPECT_EQ(Named(doc, "clusters", "keep")->Find("cluster")->Find("server")->text(), "https://keep");
  EXPECT_EQ(doc.Find("current-context")->text(), "c1-alice");
  EXPECT_EQ(doc.Find("x-unknown")->text(), "stays");
  EXPECT_TRUE(doc.Find("preferences")->Find("colors")->AsBool().value());
  EXPECT_EQ(doc.Find("extensions")->size(), 1u);

  const Node& user = *Named(doc, "users", "alice")->Find("user");
  EXPECT_EQ(user.size(), 1u);
  EXPECT_EQ(user.Find("exec"), nullptr);
  const Node& provider = *user.Find("auth-provider");
  EXPECT_EQ(provider.Find("name")->text(), "oidc");
  const Node& config = *provider.Find("config");
  EXPECT_EQ(config.Find("client-secret"), nullptr);
  EXPECT_EQ(config.Find("idp-certificate-authority-data"), nullptr);
  EXPECT_EQ(config.Find("id-token")->text(), "id.tok.en");
  EXPECT_EQ(config.Find("refresh-token")->text(), "rt");
}

TEST_F(WriterTest, UpdateAuthInfoOnlyLeavesClustersAndContext) {
  const fs::path file = home_ / "k";
  const std::string original =
      "apiVersion: v1\nclusters:\n- cluster:\n    server: https://other\n  name: other\ncurrent-context: other-ctx\n";
  testkit::WriteFile(file, original);
  AWSConfig c;
  c.KubeConfigPath = file.string();
  c.User = "bob";
  c.ClusterName = "c1";
  c.Region = "r1";
  c.CommandName = "bramble";
  c.CommandArgs = {"kestrel", "auth"};
  c.UpdateAuthInfoOnly = true;
  ASSERT_THAT(ModifyAWSKubeConfig(c), Succeeds());
  const Node doc = testkit::ReadYAML(file);
  EXPECT_EQ(doc.Find("current-context")->text(), "other-ctx");
  EXPECT_EQ(doc.Find("clusters")->size(), 1u);
  EXPECT_EQ(doc.Find("contexts"), nullptr);
  const Node& exec = *Named(doc, "users", "bob")->Find("user")->Find("exec");
  EXPECT_EQ(exec.Find("apiVersion")->text(), "client.authentication.k8s.io/v1beta1");
  EXPECT_EQ(exec.Find("command")->text(), "bramble");
  std::vector<std::string> args;
  for (const auto& a : exec.Find("args")->items()) args.push_back(a.text());
  EXPECT_EQ(args, (std::vector<std::string>{"kestrel", "auth", "token", "--cluster=c1", "--aws-sts-region=r1",
                                            "--type=aws"}));
  EXPECT_EQ(exec.size(), 3u);
}

TEST_F(WriterTest, InvalidRecordsWriteNothing) {
  OIDCOutConfig oidc = ValidOIDC();
  oidc.EnableAccessToken = true;
  oidc.ClientSecret = "";
  EXPECT_THAT(ModifyOIDCKubeConfig(oidc),
              FailsWithMessage("invalid OIDCOutConfig when creating kubeconfig: missing 'ClientSecret' field in out "
                               "config"));

  LDAPUserCreds ldap;
  ldap.User = "u";
  EXPECT_THAT(ModifyLDAPKubeConfig(ldap),
              AllOf(FailsWith(ErrBearerTokenNotPresent),
                    FailsWithMessage("invalid LDAP credentials when editing kubeconfig: bearer token not present")));

  AWSConfig aws;
  EXPECT_THAT(ModifyAWSKubeConfig(aws),
              AllOf(FailsWith(ErrCommandNameNotPresent),
                    FailsWithMessage("invalid AWS configuration when editing kubeconfig: command name not present")));

  EXPECT_THAT(detail::ModifyKubeConfig(KubeConfigInfo{}, nullptr), FailsWith(ErrAuthInfoUndefined));
  EXPECT_FALSE(fs::exists(home_ / ".kube"));
}

TEST_F(WriterTest, LoadAndWriteFailuresAreWrapped) {
  const fs::path bad = home_ / "bad.yaml";
  testkit::WriteFile(bad, "clusters: [unclosed\n");
  LDAPUserCreds c;
  c.KubeConfigPath = bad.string();
  c.User = "u";
  c.BearerToken = "t";
  EXPECT_THAT(ModifyLDAPKubeConfig(c),
              FailsWithMessage(StartsWith("unable to edit kubeconfig: unable to get starting configuration: ")));

  // A directory in place of the file cannot be replaced.
  const fs::path dir = home_ / "adir";
  fs::create_directories(dir / "sub");
  c.KubeConfigPath = dir.string();
  EXPECT_THAT(ModifyLDAPKubeConfig(c),
              FailsWithMessage(StartsWith("unable to edit kubeconfig: unable to get starting configuration: ")));
}

}  // namespace
}  // namespace entries
