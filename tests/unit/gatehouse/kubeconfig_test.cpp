// The centralized login's kubeconfig entries, written into real files under a home of
// the test's own and read back.
#include "gatehouse/kubeconfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "platform/base/base64.h"
#include "platform/base/home.h"
#include "testkit/env.h"
#include "testkit/files.h"
#include "testkit/matchers.h"
#include "testkit/tempdir.h"
#include "testkit/yaml_file.h"

namespace gatehouse {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::FailsWith;
using testkit::FailsWithMessage;
using testkit::Succeeds;
using Json = nlohmann::json;

// The body is a bare X rather than certificate data, so the tests that use it expect the CA text
// to be encoded as given, not parsed as a certificate.
const std::string kPEM = "-----BEGIN CERTIFICATE-----\nX\n-----END CERTIFICATE-----\n";

// Tests fill in credentials with the helpers, call ModifyKubeConfig, then read the resulting file
// back from disk. An empty path leaves the choice of file to the code under test, which is where
// default_file_ and KUBECONFIG come in.
class CentralizedKubeconfig : public ::testing::Test {
 protected:
  // Sets the fields that both credential types have in common, which is why one template serves
  // Token and Exec. The result is returned by value, so a test can blank a single field and leave
  // the rest valid. User "u" and cluster "c" lead to the context name "c-u" expected throughout.
  template <typename Creds>
  Creds Target(const std::string& path = "") {
    Creds c;
    c.KubeConfigPath = path;
    c.User = "u";
    c.ClusterName = "c";
    c.ClusterServer = "https://c.example:443";
    c.ClusterCACert = kPEM;
    return c;
  }
  UserTokenCreds Token(const std::string& path = "") {
    auto c = Target<UserTokenCreds>(path);
    c.BearerToken = "sts-token";
    return c;
  }
  // Both the command and the hint are filled in because leaving either one empty is refused, as
  // RefusedCredentialsWriteNothing shows.
  UserExecCreds Exec(const std::string& path = "") {
    auto c = Target<UserExecCreds>(path);
    c.ExecCommand = "gatehouse-plugin";
    c.InstallHint = "install it from the portal";
    return c;
  }

  // The named entry of a list in the file, as JSON (null when absent).
  static Json Entry(const fs::path& file, const std::string& list, const std::string& name) {
    // The file is parsed again on every call, so the answer reflects what is on disk now. A list
    // missing from the document is treated as an empty one.
    const Json doc = testkit::ReadYAMLAsJSON(file);
    for (const Json& item : doc.value(list, Json::array())) {
      if (item["name"] == name) return item;
    }
    // This becomes a JSON null, which lets a test state absence as a comparison with nullptr.
    return nullptr;
  }

  // Must stay declared before default_file_, whose initializer calls home_.path().
  testkit::TempHome home_;
  const fs::path default_file_ = home_.path() / ".kube" / "config";
};

TEST_F(CentralizedKubeconfig, BearerTokenGoesIntoTheDefaultFile) {
  auto merged = Token().ModifyKubeConfig();
  ASSERT_THAT(merged, Succeeds());
  // The context is named after the cluster and the user joined by a hyphen: "c" and "u" give
  // "c-u".
  EXPECT_EQ(merged->CurrentContext(), "c-u");

  // The file now holds a bearer token, so no one but its owner may have access to it.
  EXPECT_TRUE(testkit::OwnerOnly(default_file_.string()));
  // The lock is a sibling of the target with ".lock" appended, and it must be gone once the call
  // returns.
  EXPECT_FALSE(fs::exists(default_file_.string() + ".lock"));
  const Json doc = testkit::ReadYAMLAsJSON(default_file_);
  EXPECT_EQ(doc["current-context"], "c-u");
  EXPECT_EQ(Entry(default_file_, "users", "u"), Json::parse(R"({"name":"u","user":{"token":"sts-token"}})"));
  // The whole PEM text, frame lines and final newline included, is base64-encoded. Comparing the
  // complete entry also catches a key that should not be there.
  EXPECT_EQ(Entry(default_file_, "clusters", "c"),
            (Json{{"name", "c"},
                  {"cluster",
                   {{"certificate-authority-data", platform::base64::StdEncode(kPEM)},
                    {"server", "https://c.example:443"}}}}));
  EXPECT_EQ(Entry(default_file_, "contexts", "c-u"),
            Json::parse(R"({"name":"c-u","context":{"cluster":"c","user":"u"}})"));
}

// CA data wrapped as `base64` prints it (76 columns, CRLF too) reads as everywhere else,
// and the file gets it on one line.
TEST_F(CentralizedKubeconfig, ExecEntryRunsThePluginForTheClusterAudience) {
  auto creds = Exec();
  creds.ClusterCACert = "";
  ASSERT_THAT(creds.ModifyKubeConfig(), Succeeds());
  // The audience argument is built from the cluster name, so cluster "c" yields "--audience=c".
  // The install hint is stored in the entry itself, next to the command.
  EXPECT_EQ(Entry(default_file_, "users", "u"), Json::parse(R"({"name":"u","user":{"exec":{
      "apiVersion":"client.authentication.k8s.io/v1","args":["--audience=c"],"command":"gatehouse-plugin",
      "installHint":"install it from the portal","interactiveMode":"Never","provideClusterInfo":false}}})"));
  // No CA data given: the cluster entry holds the server alone.
  EXPECT_EQ(Entry(default_file_, "clusters", "c"),
            Json::parse(R"({"name":"c","cluster":{"server":"https://c.example:443"}})"));
}

// Validation has to come before any file is touched, so a refusal leaves an existing file byte for
// byte as it was and does not create the default one.
TEST_F(CentralizedKubeconfig, RefusedCredentialsWriteNothing) {
  // User "u" is already present with another token, so a write made before the refusal would show
  // up as a changed file.
  const std::string original = "apiVersion: v1\nkind: Config\nusers:\n- name: u\n  user:\n    token: old\n";
  const std::string file = home_.Write("existing.yaml", original);
  // The path is a parameter so that the same refusal can be run against an existing file and
  // against the default location.
  struct Case {
    std::function<platform::Result<platform::kubeconfig::Config>(const std::string&)> modify;
    std::string want;
  } cases[] = {
      {[&](const std::string& p) {
         auto c = Token(p);
         c.BearerToken = "";
         return c.ModifyKubeConfig();
       },
       "unable to modify kubeconfig as invalid Gatehouse user credentials found: bearer token is not present"},
      {[&](const std::string& p) {
         auto c = Exec(p);
         c.ExecCommand = "";
         return c.ModifyKubeConfig();
       },
       "unable to modify kubeconfig: missing command to execute credential plugin"},
      {[&](const std::string& p) {
         auto c = Exec(p);
         // With both fields empty the message names the command, which fixes the order of the
         // checks: command first, hint second.
         c.ExecCommand = c.InstallHint = "";
         return c.ModifyKubeConfig();
       },
       "unable to modify kubeconfig: missing command to execute credential plugin"},
      {[&](const std::string& p) {
         auto c = Exec(p);
         c.InstallHint = "";
         return c.ModifyKubeConfig();
       },
       "unable to modify kubeconfig: missing credential plugin installation hint"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(c.modify(file), FailsWithMessage(c.want));
    EXPECT_EQ(testkit::ReadFile(file), original) << c.want;
    EXPECT_THAT(c.modify(""), FailsWithMessage(c.want));
    EXPECT_FALSE(fs::exists(default_file_)) << c.want;
  }
  // Beyond its text, this refusal must also match the ErrMissingInstallHint value, so a caller can
  // recognise it without comparing strings.
  auto c = Exec();
  c.InstallHint = "";
  EXPECT_THAT(c.ModifyKubeConfig(), FailsWith(ErrMissingInstallHint));
}

TEST_F(CentralizedKubeconfig, ReplacesTheUserWholeAndKeepsEverythingElse) {
  // The old user has a username and an exec block, and the old cluster a proxy-url. Merging field
  // by field would leave these beside the new values, while replacing the entry drops them.
  const std::string file = home_.Write("explicit.yaml",
                                       "apiVersion: v1\nkind: Config\n"
                                       "clusters:\n- name: c\n  cluster:\n    server: https://old\n"
                                       "    proxy-url: http://proxy\n"
                                       "- name: other\n  cluster:\n    server: https://other\n"
                                       "users:\n- name: u\n  user:\n    username: someone\n"
                                       "    exec:\n      command: old-plugin\n"
                                       "current-context: other-ctx\n"
                                       "preferences:\n  colors: true\n"
                                       "x-unknown: stays\n");
  ASSERT_THAT(Token(file).ModifyKubeConfig(), Succeeds());
  EXPECT_EQ(Entry(file, "users", "u"), Json::parse(R"({"name":"u","user":{"token":"sts-token"}})"));
  // The two keys are the CA data and the server; a merge with the old entry would give three.
  EXPECT_EQ(Entry(file, "clusters", "c")["cluster"].size(), 2u);  // proxy-url gone with the old entry
  EXPECT_EQ(Entry(file, "clusters", "other"), Json::parse(R"({"name":"other","cluster":{"server":"https://other"}})"));
  const Json doc = testkit::ReadYAMLAsJSON(file);
  EXPECT_EQ(doc["current-context"], "c-u");
  // A top-level key that is not part of the kubeconfig format has to survive the rewrite.
  EXPECT_EQ(doc["x-unknown"], "stays");
  EXPECT_EQ(doc["preferences"], Json::parse(R"({"colors":true})"));
  EXPECT_FALSE(fs::exists(default_file_));
}

TEST_F(CentralizedKubeconfig, SkipConfigWriteMergesInMemoryOnly) {
  const std::string original = "apiVersion: v1\nkind: Config\nusers:\n- name: u\n  user:\n    token: old\n";
  const std::string file = home_.Write("existing.yaml", original);
  // Runs once with a file that already has user "u" and once with an empty path, where the default
  // file does not exist. The merged result must look the same in both cases.
  for (const std::string& path : {file, std::string()}) {
    auto creds = Token(path);
    creds.SkipConfigWrite = true;
    auto merged = creds.ModifyKubeConfig();
    ASSERT_THAT(merged, Succeeds());
    EXPECT_EQ(merged->CurrentContext(), "c-u");
    // The lookup gives a null pointer for an absent entry, so the test stops here rather than
    // dereference it on the next line.
    ASSERT_NE(merged->User("u"), nullptr);
    EXPECT_EQ(merged->User("u")->Find("token")->text(), "sts-token");
    ASSERT_NE(merged->Cluster("c"), nullptr);
    EXPECT_EQ(merged->Cluster("c")->Find("server")->text(), "https://c.example:443");
  }
  // Checked after both rounds: the old token is still on disk although the returned configuration
  // carries the new one.
  EXPECT_EQ(testkit::ReadFile(file), original);
  EXPECT_FALSE(fs::exists(file + ".lock"));
  // Not even the directory of the default file or its lock appears.
  EXPECT_FALSE(fs::exists(default_file_.parent_path()));
}

TEST_F(CentralizedKubeconfig, MissingExplicitFileIsCreatedWithTheNewEntriesAlone) {
  // Nothing in the test creates new/dir, so the write has to make the missing parent directories
  // as well as the file.
  const std::string file = home_.Path("new/dir/kubeconfig");
  ASSERT_THAT(Exec(file).ModifyKubeConfig(), Succeeds());
  const Json doc = testkit::ReadYAMLAsJSON(file);
  EXPECT_EQ(doc["users"].size(), 1u);
  EXPECT_EQ(doc["clusters"].size(), 1u);
  EXPECT_EQ(doc["contexts"].size(), 1u);
  EXPECT_EQ(doc["current-context"], "c-u");
  EXPECT_FALSE(fs::exists(default_file_));
}

// With KUBECONFIG naming several files, an entry is changed in the file that holds it
// and a new one goes to the first file, as kubectl's own commands do.
TEST_F(CentralizedKubeconfig, EachEntryIsWrittenWhereItLives) {
  // This file comes first in the list and has neither user "u" nor cluster "c", so it should
  // receive just what no listed file holds yet.
  const std::string first = home_.Write("first.yaml",
                                        "apiVersion: v1\nkind: Config\n"
                                        "clusters:\n- name: mine\n  cluster:\n    server: https://mine\n");
  // Both entries to be changed are here, along with user "keep", which must come through
  // untouched.
  const std::string second = home_.Write("second.yaml",
                                         "apiVersion: v1\nkind: Config\n"
                                         "clusters:\n- name: c\n  cluster:\n    server: https://old\n"
                                         "users:\n- name: u\n  user:\n    token: old\n"
                                         "- name: keep\n  user:\n    token: keep\n");
  // The variable has to stay set while ModifyKubeConfig runs. Token() passes an empty path, so the
  // list named here decides which files are used.
  testkit::ScopedEnv env("KUBECONFIG", first + platform::home::PathListSeparator() + second);
  ASSERT_THAT(Token().ModifyKubeConfig(), Succeeds());

  EXPECT_EQ(Entry(second, "users", "u"), Json::parse(R"({"name":"u","user":{"token":"sts-token"}})"));
  EXPECT_EQ(Entry(second, "users", "keep"), Json::parse(R"({"name":"keep","user":{"token":"keep"}})"));
  EXPECT_EQ(Entry(second, "clusters", "c")["cluster"]["server"], "https://c.example:443");
  // The first file must not gain copies of entries that were updated in the second.
  EXPECT_EQ(Entry(first, "users", "u"), nullptr);
  EXPECT_EQ(Entry(first, "clusters", "c"), nullptr);
  EXPECT_EQ(Entry(first, "clusters", "mine")["cluster"]["server"], "https://mine");
  // Neither file had a context "c-u" or a current-context, so both land in the first.
  EXPECT_EQ(Entry(first, "contexts", "c-u"), Json::parse(R"({"name":"c-u","context":{"cluster":"c","user":"u"}})"));
  EXPECT_EQ(testkit::ReadYAMLAsJSON(first)["current-context"], "c-u");
  // Two files were changed in one call, and neither may keep its lock.
  EXPECT_FALSE(fs::exists(first + ".lock"));
  EXPECT_FALSE(fs::exists(second + ".lock"));
  EXPECT_FALSE(fs::exists(default_file_));
}

}  // namespace
}  // namespace gatehouse
