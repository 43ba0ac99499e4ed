#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clientconfig/load.h"
#include "testkit/env.h"
#include "testkit/matchers.h"
#include "testkit/tempdir.h"

namespace clientconfig {
namespace {

namespace v2 = clientconfig::v2alpha1;
using ::testing::StartsWith;
using testkit::FailsWithMessage;
using testkit::Succeeds;
using testkit::TempDir;

constexpr char kOIDC[] = R"(apiVersion: authentication.kestrel.dev/v2alpha1
kind: ClientConfig
spec:
  name: one
  server: https://one
  preferredAuthentication: ignored
  authentication:
  - name: corp
    oidc:
      clientID: cid
      issuerURI: https://issuer
      kubectlRedirectURI: http://localhost:8000/callback)";

constexpr char kTwoMethods[] = R"(apiVersion: authentication.kestrel.dev/v2alpha1
kind: ClientConfig
spec:
  name: two
  authentication:
  - name: a
    aws: {region: eu-west-1}
  - name: b
    ldap: {host: ldap})";

constexpr char kLegacy[] = R"(apiVersion: authentication.kestrel.dev/v1alpha1
kind: SomethingElse
spec:
  name: old
  server: https://old
  type: oidc
  useHTTPProxy: true
  oidcConfig:
    clientID: legacy
    issuerURI: https://issuer)";

std::vector<std::string> Names(const std::vector<v2::ClientConfig>& list) {
  std::vector<std::string> names;
  for (const auto& cc : list) names.push_back(cc.Spec.Name);
  return names;
}

TEST(ParseClientConfigList, DocumentSplitting) {
  const std::string a = kOIDC, b = kTwoMethods;
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;  // cluster names
    std::string error;              // the message after "unable to parse ClientConfig "
  };
  const Case cases[] = {
      {"two documents", a + "\n---\n" + b, {"one", "two"}, ""},
      {"leading separator line", "---\n" + a + "\n---\n" + b + "\n", {"one", "two"}, ""},
      {"ends with a separator and no newline", a + "\n---\n" + b + "\n---", {"one", "two"}, ""},
      {"separator with a trailing space does not split", a + "\n--- \n" + b, {"one"}, ""},
      {"separator with a carriage return does not split", a + "\r\n---\r\n" + b, {"one"}, ""},
      {"trailing separator leaves an empty last piece",
       a + "\n---\n" + b + "\n---\n",
       {},
       "2 in file : unsupported APIVersion "},
      {"trailing separator and a newline", a + "\n---\n" + b + "\n---\n\n", {}, "2 in file : unsupported APIVersion "},
      {"newline before the first separator", "\n---\n" + a, {}, "0 in file : unsupported APIVersion "},
      {"unknown version",
       a + "\n---\napiVersion: authentication.kestrel.dev/v1\nkind: ClientConfig",
       {},
       "1 in file : unsupported APIVersion authentication.kestrel.dev/v1"},
      {"malformed YAML",
       a + "\n---\nspec: [a\n",
       {},
       "1 in file : unable to unmarshal data to detect APIVersion type of ClientConfig : yaml: "},
      {"a document that is not a mapping",
       "- a\n- b\n",
       {},
       "0 in file : unable to unmarshal data to detect APIVersion type of ClientConfig : "},
      {"bad field in a current document",
       "apiVersion: authentication.kestrel.dev/v2alpha1\nspec:\n  certificateAuthorityData: '%%%'\n",
       {},
       "0 in file : unable to unmarshal v2alpha1 ClientConfig: spec.certificateAuthorityData: illegal base64"},
      {"bad field in a legacy document",
       "apiVersion: authentication.kestrel.dev/v1alpha1\nspec:\n  useHTTPProxy: maybe\n",
       {},
       "0 in file : unable to unmarshal v1alpha1 ClientConfig: spec.useHTTPProxy: cannot read text as a boolean"},
      {"apiVersion key in another case", "APIVERSION: authentication.kestrel.dev/v2alpha1\nspec: {name: x}", {"x"}, ""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = dir.Write("config.yaml", c.text);
    auto list = ParseClientConfigList(file);
    if (c.error.empty()) {
      ASSERT_THAT(list, Succeeds());
      EXPECT_EQ(Names(*list), c.want);
    } else {
      EXPECT_THAT(list, FailsWithMessage(StartsWith("unable to parse ClientConfig " + c.error)));
    }
  }
}

TEST(ParseClientConfigList, VersionsAndPreferredAuthentication) {
  TempDir dir;
  std::string file = dir.Write(
      "c.yaml", std::string(kOIDC) + "\n---\n" + kTwoMethods + "\n---\n" + kLegacy +
                    "\n---\napiVersion: authentication.kestrel.dev/v1alpha1\nspec:\n  name: none\n  type: OIDC\n" +
                    "---\napiVersion: authentication.kestrel.dev/v2alpha1\nkind: ClientConfigList\n"
                    "spec: {name: list, preferredAuthentication: kept}\nitems: [{spec: {name: inner}}]\n");
  auto list = ParseClientConfigList(file);
  ASSERT_THAT(list, Succeeds());
  ASSERT_EQ(list->size(), 5u);
  const auto& one = (*list)[0];
  const auto& two = (*list)[1];
  const auto& old = (*list)[2];
  const auto& none = (*list)[3];
  const auto& as_list = (*list)[4];

  // A single method is the preferred one, whatever the document said.
  EXPECT_EQ(one.Spec.PreferredAuthentication, "corp");
  // With two methods the document's value is kept, also when empty.
  EXPECT_EQ(two.Spec.PreferredAuthentication, "");

  EXPECT_EQ(old.APIVersion, "authentication.kestrel.dev/v2alpha1");
  EXPECT_EQ(old.Kind, "ClientConfig");
  EXPECT_EQ(old.Spec.PreferredAuthentication, "oidc");
  ASSERT_EQ(old.Spec.AuthMethods->size(), 1u);
  EXPECT_EQ(old.Spec.AuthMethods->front().Name, "oidc");
  EXPECT_EQ(old.Spec.AuthMethods->front().OIDCConfig->ClientID, "legacy");
  EXPECT_EQ(old.Spec.AuthMethods->front().OIDCConfig->UserClaim, "sub");
  EXPECT_TRUE(old.Spec.AuthMethods->front().OIDCConfig->DeployLanternProxy);

  EXPECT_TRUE(none.Spec.AuthMethods.has_value() && none.Spec.AuthMethods->empty());
  EXPECT_EQ(none.Spec.PreferredAuthentication, "");

  // A list resource is read as one ClientConfig; its items are not looked at.
  EXPECT_EQ(as_list.Spec.Name, "list");
  EXPECT_EQ(as_list.Kind, "ClientConfigList");
}

TEST(ReadClientConfig, SelectsByExactNameAndNeedsEveryDocument) {
  TempDir dir;
  std::string file = dir.Write("c.yaml", std::string(kOIDC) + "\n---\n" + kTwoMethods + "\n---\n" +
                                             "apiVersion: authentication.kestrel.dev/v2alpha1\nspec: {name: one, "
                                             "server: second}");
  auto first = ReadClientConfig(file, "one");
  ASSERT_THAT(first, Succeeds());
  EXPECT_EQ(first->Spec.Server, "https://one");
  EXPECT_THAT(ReadClientConfig(file, "ONE"), FailsWithMessage("unable to find ONE cluster in config file"));

  std::string broken = dir.Write("b.yaml", std::string(kOIDC) + "\n---\nkind: ClientConfig");
  EXPECT_THAT(ReadClientConfig(broken, "one"),
              FailsWithMessage("unable to parse ClientConfig file: unable to parse ClientConfig 1 in file : "
                               "unsupported APIVersion "));
}

TEST(FetchConfigFromPath, LocalPaths) {
  EXPECT_THAT(FetchConfigFromPath("", false), FailsWithMessage("config path found empty"));

  // Only lower-case schemes name URLs; anything else is a file name.
  EXPECT_THAT(FetchConfigFromPath("HTTPS://example.com/config.yaml", false),
              FailsWithMessage("unable to read local config file: open HTTPS://example.com/config.yaml: no such file "
                               "or directory"));

  EXPECT_THAT(ParseClientConfigList("/nonexistent/kestrel.yaml"),
              FailsWithMessage("unable to parse ClientConfig List: unable to read local config file: open "
                               "/nonexistent/kestrel.yaml: no such file or directory"));

  EXPECT_THAT(FetchConfigFromPath("http://[::1", false),
              FailsWithMessage(StartsWith("unable to parse config URL (http://[::1) with error: ")));
}

TEST(BuildDefaultPath, FromHome) {
  // Taken as it is set, a trailing slash too (the rule Windows has for a home also wants
  // it to exist).
  testkit::TempDir dir;
  const std::string home_dir = dir.path().string() + "/";
  testkit::ScopedEnv home("HOME", home_dir);
  EXPECT_EQ(*BuildDefaultPath(), home_dir + "/.config/halyard/kestrel/kubectl-kestrel-config.yaml");
  // Nothing names a home: on Windows the profile's variables would.
  for (const char* name : {"HOME", "USERPROFILE", "HOMEDRIVE", "HOMEPATH"}) home.Unset(name);
  EXPECT_THAT(BuildDefaultPath(),
              FailsWithMessage(StartsWith("unable to get home directory for loading clientconfig: ")));
}

}  // namespace
}  // namespace clientconfig
