/*
 * Runs the login command through testing::RunRoot against configurations written to a temporary
 * directory, and compares the exit status and the printed text. The fixture's Config builds the
 * file, and Exec puts the command name in front of the flags. The cases end at a listing, a
 * validation or an error, so no login is completed and no server has to answer.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "cli/root.h"
#include "release/embedfs.h"
#include "testkit/env.h"
#include "testkit/tempdir.h"
#include "unit/cli/run_root.h"

namespace cli {
namespace {

using testing::Outcome;

// GoogleTest makes a new fixture for a test, so the directory and the environment setting last for
// that test alone.
class Login : public ::testing::Test {
 protected:
  // A configuration of the clusters given as (name, method YAML) pairs.
  std::string Config(const std::vector<std::pair<std::string, std::string>>& clusters) {
    std::string text;
    // A separator goes between documents but not before the first. Method m is also the preferred
    // one, and the method text must come indented to fit below its name line.
    for (const auto& [name, method] : clusters) {
      if (!text.empty()) text += "\n---\n";
      text += "apiVersion: authentication.kestrel.dev/v2alpha1\nkind: ClientConfig\nspec:\n  name: " + name +
              "\n  server: https://" + name +
              ".example:6443\n  preferredAuthentication: m\n"
              "  authentication:\n  - name: m\n" +
              method;
    }
    return dir_.Write("login-config.yaml", text);
  }

  Outcome Exec(std::vector<std::string> args) {
    args.insert(args.begin(), "login");
    return testing::RunRoot(args);
  }

  testkit::TempDir dir_;
  testkit::ScopedEnv env_{"BRAMBLE_AUTH_PLUGIN", std::nullopt};
};

// Both addresses are on the loopback interface, and port 0, when listened on, means a free port
// chosen by the system.
const std::string kOIDC =
    "    oidc:\n      clientID: cid\n      issuerURI: http://127.0.0.1:1\n"
    "      kubectlRedirectURI: http://127.0.0.1:0/cb\n";
// Leaves out certificateAuthorityData, which one of the flag checks below relies on for its error.
const std::string kLDAP = "    ldap:\n      host: ldap.example:636\n";

TEST_F(Login, WithoutClusterListsTheClustersAndSucceeds) {
  const std::string cfg = Config({{"c1", kOIDC}, {"c2", kLDAP}});
  // Both runs must print the same list, so --validate without --cluster is no error and prints no
  // validation message.
  for (std::vector<std::string> extra : {std::vector<std::string>{}, {"--validate"}}) {
    std::vector<std::string> args = {"--login-config", cfg};
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome r = Exec(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Please use the --cluster flag to specify a cluster from the list below:\n\nSource: " + cfg +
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
      {{"--cluster", "c1", "--server", "https://api.example/"},
       "Error: invalid URL: \"https://api.example/\". Use HTTPS scheme without path (including '/') or query. "
       "error: <nil>\n"},
      {{"--cluster", "c1", "--login-config-cert", "/nonexistent/ca.pem"},
       "Error: unable to read login-config URL CA certificate file: open /nonexistent/ca.pem: no such file or "
       "directory\n"},
  };
  for (Case& c : cases) {
    // Whole words are compared, so --login-config-cert in a row does not count as naming the
    // configuration. The pair goes in front, which moves a row's own first two words to positions
    // 2 and 3 for the failure message.
    if (std::find(c.args.begin(), c.args.end(), "--login-config") == c.args.end()) {
      c.args.insert(c.args.begin(), {"--login-config", cfg});
    }
    Outcome r = Exec(c.args);
    // A want of "abc..." matches output that starts with abc: the three dots are cut off before
    // the comparison.
    const bool ok = c.want.ends_with("...") ? r.out.starts_with(c.want.substr(0, c.want.size() - 3)) : r.out == c.want;
    EXPECT_TRUE(ok) << c.args[2] << " " << c.args[3] << "\n got: " << r.out << "want: " << c.want;
    // The expected status follows from the text, 1 for an error line and 0 otherwise.
    EXPECT_EQ(r.status, c.want.starts_with("Error:") ? 1 : 0) << r.out;
  }
}

// A centralized login configuration named by --login-config takes the server-side way.
TEST_F(Login, CentralizedConfigurationListsOrSelectsItsClusters) {
  // Gives the last two checks an empty home, so a directory found there was made by this test.
  testkit::TempHome home;
  const std::string cfg = dir_.Write("central.yaml",
                                     "configVersion: v1\nkind: CentralizedLoginConfig\nspec:\n"
                                     "  gatehouseLoginURI: https://login.example:11001\n"
                                     "  cluster:\n  - name: A\n    server: https://a.example:443\n"
                                     "  - name: B\n    server: https://b.example:443\n");
  Outcome listed = Exec({"--login-config", cfg});
  EXPECT_EQ(listed.status, 0);
  // This listing has no Source line and says Server where the ClientConfig listing says ServerIP.
  EXPECT_EQ(listed.out,
            "Please use the --cluster flag to specify a cluster from the list below:\n\n"
            "1. Cluster: A Server: https://a.example:443\n2. Cluster: B Server: https://b.example:443\n");

  Outcome unknown = Exec({"--login-config", cfg, "--cluster", "C", "--user", "u"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out,
            "Error: invoke the login command without the --cluster flag to see available cluster options: unable to "
            "find (C) cluster in login config\n");
  // Choosing an unknown cluster has to fail before either directory is made in the home.
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".gatehouse"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".kube"));
}

}  // namespace
}  // namespace cli
