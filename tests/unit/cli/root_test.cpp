/*
 * Drives the whole command tree through Execute and checks what a person sees of it: help, version
 * text, error lines, exit status and completion scripts. Exec covers the cases where the commands
 * may run as they are. Other tests build the tree themselves with NewRoot, several of them
 * changing it with SetRun or SetDisplayName before Execute, so that parsing can be checked without
 * a command doing its work. A tree can be executed more than once, as two of the tests do.
 */
#include "cli/root.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "cli/subcommands.h"
#include "platform/base/format.h"
#include "release/embedfs.h"
#include "release/vfsutil.h"
#include "testkit/tempdir.h"
#include "unit/cli/run_root.h"

namespace cli {
namespace {

using testing::Outcome;
// The default file system is the release's own; a test passes another one to take the release
// notes away.
Outcome Exec(std::vector<std::string> args, const platform::vfs::FileSystem& fs = release::ReleaseFS()) {
  return testing::RunRoot(args, fs);
}

// A plain substring search: a needle also matches inside a longer word, so "--login-config" is
// found in a text that has just --login-config-cert.
bool Contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

TEST(Root, NoArgumentsPrintsHelpWithoutHiddenCommands) {
  Outcome r = Exec({});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Contains(r.out, "Configure kubectl with identity credentials for Kubernetes clusters"));
  for (const char* shown : {"login", "logout", "status", "version", "completion", "help"}) {
    EXPECT_TRUE(Contains(r.out, shown)) << shown;
  }
  // As these are substrings, the descriptions of the visible commands must not use the words
  // either; "token" anywhere in the help would fail.
  for (const char* hidden : {"create-login-config", "token", "listclusters"}) {
    EXPECT_FALSE(Contains(r.out, hidden)) << hidden;
  }
}

TEST(Root, VersionPrintsHeadingsAndNotes) {
  Outcome r = Exec({"version"});
  ASSERT_EQ(r.status, 0) << r.out;
  // The expected text comes from the same file the command prints, so new notes need no change
  // here, while the version in the literal below does.
  auto notes = release::ReadFile(release::ReleaseFS(), "release/release_notes");
  ASSERT_TRUE(notes);
  EXPECT_EQ(r.out, "Current Version: v1.5.1\n\nRelease Notes\n\n" + *notes + "\n");
}

TEST(Root, NotesShapeIsTwentyTwoEntriesNewestFirst) {
  auto notes = release::ReadFile(release::ReleaseFS(), "release/release_notes");
  ASSERT_TRUE(notes);
  std::istringstream in(*notes);
  std::string line;
  std::vector<std::string> versions;
  int line_no = 0;
  while (std::getline(in, line)) {
    switch (line_no++ % 3) {
      case 0:
        ASSERT_TRUE(line.starts_with("Version v") && line.ends_with(":")) << line;
        // Cuts the 8 characters of "Version " and the final colon. "Version v1.5.1:" has 15
        // characters, so 15 - 9 = 6 are kept: v1.5.1.
        versions.push_back(line.substr(8, line.size() - 9));
        break;
      case 1:
        ASSERT_FALSE(line.empty());
        break;
      case 2:
        ASSERT_TRUE(line.empty()) << line;
        break;
    }
  }
  // 22 entries make 22 * 3 - 1 = 65 lines, as the last has no blank line, and 65 % 3 is 2.
  EXPECT_EQ(line_no % 3, 2);  // no blank line after the last entry
  ASSERT_EQ(versions.size(), 22u);
  // Ties the newest entry to the program's version, so changing kVersion without adding notes
  // fails here, as does an added entry until the count above is raised.
  EXPECT_EQ(versions.front(), kVersion);
  EXPECT_TRUE(Contains(versions.back(), "alpha"));
}

// The notes are read after the headings are out; a missing file shows both.
class EmptyFS : public platform::vfs::FileSystem {
 public:
  // Fails for whatever name is asked. The slash put in front is why the expected message says
  // /release/release_notes although the name is asked for without it.
  platform::Result<std::unique_ptr<platform::vfs::File>> Open(std::string_view name) const override {
    return platform::PathError("open", std::string("/") + std::string(name), platform::ErrNotExist);
  }
};

TEST(Root, VersionWithoutNotesFailsAfterHeadings) {
  EmptyFS fs;
  Outcome r = Exec({"version"}, fs);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Current Version: v1.5.1\n\nRelease Notes\n\n"
            "Error: unable to open release notes file: failed to open file: open /release/release_notes: "
            "file does not exist\n");
}

TEST(Root, ParserErrorsAreOneErrorLineWithStatusOne) {
  const std::vector<std::vector<std::string>> cases = {
      {"version", "extra"},
      {"login", "--nope"},
      {"login", "positional"},
      {"create-login-config"},                  // missing required flag
      {"token", "--access-token-expiry=soon"},  // bad value
      {"nosuchcommand"},
      {"login", "--cluster"},  // flag without its value
  };
  for (const auto& args : cases) {
    Outcome r = Exec(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_TRUE(r.out.starts_with("Error: ")) << r.out;
    // One newline in total means that neither usage text nor a second message follows the error.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_FALSE(Contains(r.out, "Usage")) << r.out;
  }
  EXPECT_EQ(Exec({"nosuchcommand"}).out, "Error: unknown command \"nosuchcommand\" for \"kubectl-kestrel\"\n");
  EXPECT_TRUE(Contains(Exec({"create-login-config"}).out, "--kubeconfig"));
}

TEST(Root, HiddenCommandsAndFlagsWorkWhenNamed) {
  // listclusters reads its file and create-login-config checks that the kubeconfig exists.
  testkit::TempDir dir;
  const std::string file =
      dir.Write("login_config.yaml", "apiVersion: authentication.kestrel.dev/v2alpha1\nkind: ClientConfig\n");
  const std::vector<std::vector<std::string>> cases = {
      {"listclusters", "--login-config", file},
      {"create-login-config", "--kubeconfig=" + file, "--validate"},
      {"login", "--validate", "--insecure-skip-tls-verify", "--ldap-username=dQ==", "--preferred-auth", "oidc"},
  };
  // The commands' runs are real now and may fail on the missing files; what matters
  // here is that the parser took every flag.
  for (const auto& args : cases) {
    Outcome r = Exec(args);
    // The status is left unchecked, since a run may fail after parsing. These three texts are what
    // would betray a refused flag.
    EXPECT_FALSE(Contains(r.out, "not expected") || Contains(r.out, "unknown flag") || Contains(r.out, "Usage"))
        << args[0] << ": " << r.out;
  }
  // Every token flag at once, in both spellings: the parser accepts them all and the
  // run itself rejects the type.
  Outcome token =
      Exec({"token", "--type=none", "--cluster", "c", "--aws-sts-region=r", "--id-token=i", "--access-token=a",
            "--access-token-expiry=-5", "--refresh-token=r", "--client-id=c", "--client-secret=s", "--idp-issuer-url=u",
            "--idp-certificate-authority-data=d", "--kubeconfig-path=p", "--user=u"});
  // The message comes from the run, not the parser, and -5 passes as a 64-bit integer on the way.
  EXPECT_EQ(token.out, "Error: unable to generate token invalid token type specified in \"type\" flag\n");
}

TEST(Root, HelpOnEveryCommandShowsOnlyVisibleFlags) {
  Outcome login = Exec({"login", "--help"});
  EXPECT_EQ(login.status, 0);
  for (const char* flag : {"--cluster", "--user", "--login-config", "--login-config-cert", "--kubeconfig", "--server",
                           "--dry-run", "--remote-login", "--remote-bootstrap"}) {
    EXPECT_TRUE(Contains(login.out, flag)) << flag;
  }
  for (const char* flag :
       {"--validate", "--insecure-skip-tls-verify", "--ldap-username", "--ldap-password", "--preferred-auth"}) {
    EXPECT_FALSE(Contains(login.out, flag)) << flag;
  }
  // The space before the closing quote belongs to the usage text; the full comparison in the next
  // test expects it as well.
  EXPECT_TRUE(Contains(login.out, "HTTPS connections to a login-config URL "));

  for (const char* cmd : {"create-login-config", "token", "listclusters", "status", "version", "completion", "help"}) {
    for (const char* flag : {"-h", "--help"}) {
      // Help wins over the required-flag check: create-login-config has no --kubeconfig here and
      // still exits with 0. Hidden commands have help as well when named.
      Outcome r = Exec({cmd, flag});
      EXPECT_EQ(r.status, 0) << cmd;
      EXPECT_TRUE(Contains(r.out, std::string("kubectl-kestrel ") + cmd)) << r.out;
    }
  }
  Outcome token = Exec({"token", "--help"});
  EXPECT_TRUE(Contains(token.out, "PEM-encoded certificate authority certificate for OIDC provider."));
  Outcome clc = Exec({"create-login-config", "-h"});
  EXPECT_TRUE(Contains(clc.out, "kubectl-kestrel-config.yaml"));  // the default of --output

  Outcome help_login = Exec({"help", "login"});
  EXPECT_EQ(help_login.status, 0);
  // The two ways to ask for help must not drift apart, so one output is compared with the other.
  EXPECT_EQ(help_login.out, login.out);
  EXPECT_EQ(Exec({"help", "bogus"}).out, "Error: unknown help topic \"bogus\"\n");
}

// The longest entry for login is "--login-config-cert string", 26 characters after an indent of 6.
// With three spaces more, the usage texts begin after 35 characters. Sorting goes by the long
// name, so -h, --help stands between grant-type and kubeconfig.
TEST(Root, HelpReadsLikeKubectls) {
  // Flags sorted by name, each with its type (none for switches) and its default when
  // it has one, the usage texts in one column three spaces after the longest flag.
  EXPECT_EQ(Exec({"login", "--help"}).out,
            "Perform the login flows to generate authenticated kubeconfig files for the kubectl client. Will allow "
            "kubectl to authenticate calls to the Kubernetes API server\n"
            "\n"
            "Usage:\n"
            "  kubectl-kestrel login [flags]\n"
            "\n"
            "Flags:\n"
            "      --cluster string             (Optional) Specifies the cluster to authenticate to. If not specified, "
            "user will be prompted to choose a cluster from the available options\n"
            "      --dry-run                    (Optional) Prints out the generated kubectl commands and does not "
            "execute them\n"
            "      --grant-type string          (Optional) How an OIDC or Azure AD login signs in: authcode (a browser "
            "on this machine), device-code (a code entered on any device), authcode-keyboard (paste the address a "
            "browser elsewhere ends on), or auto (the browser where one can be opened, else one of the others) "
            "(default \"auto\")\n"
            "  -h, --help                       help for login\n"
            "      --kubeconfig string          (Optional) Specifies the output location for the kubeconfig file where "
            "credentials are stored\n"
            "      --login-config string        (Optional) Specifies the configuration yaml file for login. Can be a "
            "file path or a URL\n"
            "      --login-config-cert string   (Optional) Specifies the CA certificate file to be added to trusted "
            "pool for making HTTPS connections to a login-config URL \n"
            "      --remote-bootstrap string    (Optional) Continue a previously initiated login using the remote "
            "bootstrap URL printed out in the original device\n"
            "      --remote-login               (Optional) Starts remote-browser login\n"
            "      --server string              (Optional) URL of the API server\n"
            "      --token-cache                (Optional) Keeps the tokens of an OIDC or Azure AD login in a cache "
            "under ~/.kube/cache/kestrel, out of the kubeconfig\n"
            "      --user string                (Optional) If configuring multiple user accounts in the same kubectl "
            "config file, you can specify a username to differentiate between them\n");
  // A string default is quoted, an integer one is not; a value given on the line is no default.
  Outcome clc = Exec({"create-login-config", "--output", "given.yaml", "--help"});
  // Here the usage texts begin after 28 characters, not 35, since the column is fitted to this
  // command's own flags.
  EXPECT_TRUE(Contains(clc.out,
                       "      --output string       (Optional) Write login config to this file (default "
                       "\"kubectl-kestrel-config.yaml\")\n"))
      << clc.out;
  EXPECT_TRUE(Contains(clc.out, "  kubectl-kestrel create-login-config [flags]\n")) << clc.out;
  EXPECT_TRUE(Contains(Exec({"token", "--help"}).out, "      --access-token-expiry int64"))
      << Exec({"token", "-h"}).out;
  EXPECT_TRUE(Contains(Exec({"completion", "--help"}).out, "  kubectl-kestrel completion [shell] [flags]\n"));
  // A flag with a one-letter name shows both, as kubectl's -o.
  EXPECT_EQ(Exec({"status", "--help"}).out,
            "Show the kubeconfig's logins: their form, whom they name (unverified) and when they expire\n"
            "\n"
            "Usage:\n"
            "  kubectl-kestrel status [flags]\n"
            "\n"
            "Flags:\n"
            "      --cluster string      (Optional) Only the contexts of this cluster\n"
            "  -h, --help                help for status\n"
            "      --kubeconfig string   (Optional) The kubeconfig file to read instead of the standard search\n"
            "  -o, --output string       (Optional) Output format: json. Without it, a listing for people\n");
}

TEST(Root, HelpNamesTheProgramAsItWasRun) {
  std::ostringstream out;
  auto root = NewRoot(out, release::ReleaseFS());
  // The name replaces kubectl-kestrel in the usage lines, the help flag's text and the closing
  // hint, and a subcommand's usage line follows it.
  root->SetDisplayName("kubectl kestrel");
  ASSERT_EQ(Execute(*root, {}, out), 0);
  EXPECT_EQ(out.str(),
            "Configure kubectl with identity credentials for Kubernetes clusters\n"
            "\n"
            "Usage:\n"
            "  kubectl kestrel [flags]\n"
            "  kubectl kestrel [command]\n"
            "\n"
            "Available Commands:\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  help        Help about any command\n"
            "  login       Perform the login flows to generate authenticated kubeconfig files for the kubectl client. "
            "Will allow kubectl to authenticate calls to the Kubernetes API server\n"
            "  logout      End the login sessions of a cluster, or all of them, at the identity provider too where it "
            "allows\n"
            "  status      Show the kubeconfig's logins: their form, whom they name (unverified) and when they "
            "expire\n"
            "  version     Print version information\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for kubectl kestrel\n"
            "\n"
            "Use \"kubectl kestrel [command] --help\" for more information about a command.\n");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"login", "-h"}, {"help", "login"}}) {
    // The same tree and stream are used again, so the text of the last run has to be cleared
    // before the next is compared.
    out.str("");
    ASSERT_EQ(Execute(*root, args, out), 0);
    EXPECT_TRUE(Contains(out.str(), "Usage:\n  kubectl kestrel login [flags]\n")) << out.str();
  }

  // bash puts the path of the program it starts into "_", and kubectl passes its environment on,
  // so a plugin started by kubectl still finds kubectl there. The rows agree on one rule: argv0
  // has a slash and "_" is not the same path. A bare name gives false whatever "_" holds; with a
  // path, a null or empty "_" counts as different and gives true.
  const struct {
    const char* argv0;
    const char* underscore;
    bool plugin;
  } cases[] = {
      {"/usr/local/bin/kubectl-kestrel", "/usr/bin/kubectl", true},                 // kubectl kestrel, from bash
      {"kubectl-kestrel", "/usr/local/bin/kubectl-kestrel", false},                 // typed, from bash
      {"/usr/local/bin/kubectl-kestrel", "/usr/local/bin/kubectl-kestrel", false},  // typed with its path
      {"/usr/local/bin/kubectl-kestrel", "/usr/bin/sh", true},  // kubectl from a shell that does not set "_"
      {"kubectl-kestrel", "/usr/bin/sh", false},
      {"/usr/local/bin/kubectl-kestrel", nullptr, true},
      {"./kubectl-kestrel", "", true},
      {"kubectl-kestrel", nullptr, false},
  };
  for (const auto& c : cases) {
    // underscore may be null, and streaming a null char pointer is undefined, hence the empty
    // string in the message.
    EXPECT_EQ(StartedByKubectl(c.argv0, c.underscore), c.plugin)
        << c.argv0 << " " << (c.underscore ? c.underscore : "");
  }
}

TEST(Root, FlagValuesAndDefaultsReachTheCommand) {
  std::ostringstream out;
  auto root = NewRoot(out, release::ReleaseFS());
  Command* seen = nullptr;
  // An empty filter makes CLI11 return the subcommands whether parsed or not; the call without an
  // argument would return just those parsed, and none has been yet.
  for (CLI::App* sub : root->get_subcommands({})) {
    // Holds as long as the tree is built of Command objects; a plain CLI::App among the
    // subcommands would make this cast invalid.
    auto* c = static_cast<Command*>(sub);
    if (c->get_name() == "create-login-config" || c->get_name() == "login") {
      // Stands in for the command's real work: it notes which command ran and succeeds. The
      // pointer stays usable after Execute because the command belongs to root, which is still
      // alive.
      c->SetRun([&seen](Command& cmd, const std::vector<std::string>&) -> platform::Result<> {
        seen = &cmd;
        return {};
      });
    }
  }
  ASSERT_EQ(Execute(*root, {"create-login-config", "--kubeconfig", "kc"}, out), 0);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->GetString("kubeconfig"), "kc");
  // Nobody typed --output, so this is its default; Changed below is what tells a default from a
  // value that was given.
  EXPECT_EQ(seen->GetString("output"), "kubectl-kestrel-config.yaml");
  EXPECT_EQ(seen->GetString("merge-from"), "");
  EXPECT_FALSE(seen->GetBool("validate"));
  EXPECT_TRUE(seen->Changed("kubeconfig"));
  EXPECT_FALSE(seen->Changed("output"));

  // Cleared so that the second run has to set it again; without this, a run that did not happen
  // would pass on the old pointer.
  seen = nullptr;
  ASSERT_EQ(Execute(*root, {"login", "--dry-run", "--validate=false", "--cluster=c1"}, out), 0);
  ASSERT_NE(seen, nullptr);
  EXPECT_TRUE(seen->GetBool("dry-run"));
  EXPECT_FALSE(seen->GetBool("validate"));
  EXPECT_EQ(seen->GetString("cluster"), "c1");
}

// How the person spelt a flag must not change what the command sees: "--name=" is the
// empty value and never swallows the next word, the last of repeated flags wins, and a
// positional word is refused wherever it stands.
TEST(Root, FlagSpellingsTable) {
  struct Case {
    std::vector<std::string> args;
    std::string flag;      // the flag read when the command runs
    std::string expected;  // its value, or the error line when `fails`
    bool fails = false;
  };
  // "--user=a=b" splits at the first =, so the value is a=b. The -7 after --access-token-expiry is
  // taken as its value although it starts with a dash. Failing rows leave flag empty, as the
  // command's run is not reached.
  const std::vector<Case> cases = {
      {{"login", "--user=", "--cluster=c1"}, "user", ""},
      {{"login", "--user=", "--cluster=c1"}, "cluster", "c1"},
      {{"login", "--user=", "--cluster", "c1"}, "cluster", "c1"},
      {{"login", "--cluster=c1", "--cluster", "c2"}, "cluster", "c2"},
      {{"login", "--cluster=c1", "--cluster="}, "cluster", ""},
      {{"login", "--user=a=b"}, "user", "a=b"},
      {{"login", "--dry-run=false", "--dry-run"}, "dry-run", "true"},
      {{"login", "--dry-run", "--dry-run=F"}, "dry-run", "false"},
      {{"login", "--dry-run="}, "", "Error: invalid argument \"\" for \"--dry-run\" flag: not a boolean value\n", true},
      {{"login", "--cluster=c1", "extra"}, "", "Error: The following argument was not expected: extra\n", true},
      {{"login", "extra", "--cluster=c1"}, "", "Error: The following argument was not expected: extra\n", true},
      {{"token", "--client-secret=", "--idp-issuer-url=U"}, "idp-issuer-url", "U"},
      {{"token", "--client-secret=", "--idp-issuer-url=U"}, "client-secret", ""},
      {{"token", "--type=oidc", "--type=aws"}, "type", "aws"},
      {{"token", "--access-token-expiry=5", "--access-token-expiry", "-7"}, "access-token-expiry", "-7"},
      {{"token", "--access-token-expiry="},
       "",
       "Error: invalid argument \"\" for \"--access-token-expiry\" flag: not a 64-bit integer\n",
       true},
      {{"token", "--type=oidc", "oidc"}, "", "Error: The following argument was not expected: oidc\n", true},
      {{"status", "-o", "json"}, "output", "json"},
      {{"status", "-ojson"}, "output", "json"},
      {{"status", "-o=json"}, "output", "json"},
      {{"status", "--output=json", "-o", "x"}, "output", "x"},
      {{"status", "-o="}, "output", ""},
      {{"status", "-o"}, "", "Error: --output: 1 required TEXT missing\n", true},
      {{"listclusters", "--login-config="}, "login-config", ""},
      {{"listclusters", "--login-config=a.yaml", "--login-config=b.yaml"}, "login-config", "b.yaml"},
      {{"listclusters", "a.yaml", "--login-config=b.yaml"},
       "",
       "Error: The following argument was not expected: a.yaml\n",
       true},
      // After "--" nothing is a flag: the word is a positional argument and refused.
      {{"listclusters", "--", "--login-config="},
       "",
       "Error: The following argument was not expected: --login-config=\n",
       true},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    // A new tree per row keeps the flags parsed for one row out of the next.
    auto root = NewRoot(out, release::ReleaseFS());
    // Stays without a value unless the run happens, which an empty string could not show, since an
    // empty value is what several rows expect.
    std::optional<std::string> seen;
    auto* cmd = static_cast<Command*>(root->get_subcommand(c.args.front()));
    cmd->SetRun([&](Command& run, const std::vector<std::string>&) -> platform::Result<> {
      // The getter has to fit the flag's type, so a new row for another switch or integer flag
      // needs a branch here. Switches come out as true or false, integers as decimal text.
      if (c.flag == "dry-run") {
        seen = run.GetBool(c.flag) ? "true" : "false";
      } else if (c.flag == "access-token-expiry") {
        seen = std::to_string(run.GetInt64(c.flag));
      } else if (!c.flag.empty()) {
        seen = run.GetString(c.flag);
      }
      return {};
    });
    const int status = Execute(*root, c.args, out);
    std::string line;
    for (const std::string& word : c.args) line += "[" + word + "] ";
    if (c.fails) {
      EXPECT_EQ(status, 1) << line;
      EXPECT_EQ(out.str(), c.expected) << line;
      EXPECT_FALSE(seen) << line;
    } else {
      EXPECT_EQ(status, 0) << line << out.str();
      // An optional without a value equals no string, so this also fails when the run was not
      // reached.
      EXPECT_EQ(seen, c.expected) << line;
    }
  }
}

// kubectl discards a failed plugin's standard output: token's errors, from the parser
// or the run, go to the error stream, the other commands' stay on the output.
TEST(Root, TokenErrorsGoToTheErrorStream) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"token"}, {"token", "--nope"}, {"token", "--access-token-expiry="}}) {
    std::ostringstream out, err;
    // With a separate error stream the two can be told apart; token's errors land in err although
    // Execute is handed out.
    auto root = NewRoot(out, release::ReleaseFS(), &err);
    EXPECT_EQ(Execute(*root, args, out), 1);
    EXPECT_EQ(out.str(), "") << args.back();
    EXPECT_TRUE(err.str().starts_with("Error: ")) << err.str();
  }
  std::ostringstream out, err;
  auto root = NewRoot(out, release::ReleaseFS(), &err);
  // The control case: login has the same two streams, and its error stays on out.
  EXPECT_EQ(Execute(*root, {"login", "--nope"}, out), 1);
  EXPECT_TRUE(out.str().starts_with("Error: ")) << out.str();
  EXPECT_EQ(err.str(), "");
}

TEST(Root, StatusErrorsAreOneLine) {
  // The first run names no kubeconfig, so the home it sees is a temporary one rather than the
  // developer's.
  testkit::TempHome home;
  const std::string kubeconfig = home.Write("config", "contexts:\n- {name: a, context: {cluster: c1, user: u}}\n");
  Outcome yaml = Exec({"status", "-o", "yaml"});
  EXPECT_EQ(yaml.status, 1);
  EXPECT_EQ(yaml.out,
            "Error: unknown output format \"yaml\" for -o: the accepted value is json (without -o, the listing)\n");
  Outcome none = Exec({"status", "--kubeconfig", kubeconfig, "--cluster", "c2"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "Error: no context of the kubeconfig is of the cluster \"c2\"\n");
  // The context names user u, but the file has no users list. That is reported as a form of login,
  // missing-user, and not as an error, so the status is 0.
  Outcome json = Exec({"status", "--kubeconfig=" + kubeconfig, "-ojson", "--cluster=c1"});
  EXPECT_EQ(json.status, 0) << json.out;
  EXPECT_TRUE(Contains(json.out, "\"form\": \"missing-user\"")) << json.out;
}

TEST(Root, RunErrorsPrintOneLine) {
  std::ostringstream out;
  auto root = NewRoot(out, release::ReleaseFS());
  for (CLI::App* sub : root->get_subcommands({})) {
    auto* c = static_cast<Command*>(sub);
    if (c->get_name() == "login") {
      c->SetRun([](Command&, const std::vector<std::string>&) -> platform::Result<> {
        // %v is filled with the inner error's text. The prefix "Error: " and the newline are added
        // outside the run, as the comparison below shows.
        return platform::Errorf("invalid ClientConfig selected: %v", platform::Error("boom"));
      });
    }
  }
  EXPECT_EQ(Execute(*root, {"login"}, out), 1);
  EXPECT_EQ(out.str(), "Error: invalid ClientConfig selected: boom\n");
}

TEST(Root, CompletionScripts) {
  // The bash and zsh scripts ask the program (__complete) what to offer; those of
  // fish and powershell carry the commands and flags in them.
  for (const char* shell : {"bash", "zsh"}) {
    Outcome r = Exec({"completion", shell});
    EXPECT_EQ(r.status, 0) << shell;
    EXPECT_TRUE(Contains(r.out, " __complete")) << shell;
    // A line that ends in the program's name, set off by a space, ties the script to
    // kubectl-kestrel.
    EXPECT_TRUE(Contains(r.out, " kubectl-kestrel\n")) << shell;
  }
  for (const char* shell : {"fish", "powershell"}) {
    Outcome r = Exec({"completion", shell});
    EXPECT_EQ(r.status, 0) << shell;
    EXPECT_TRUE(Contains(r.out, "login")) << shell;
    EXPECT_TRUE(Contains(r.out, "remote-bootstrap")) << shell;
    // These scripts hold the names as text, so a hidden command or flag would be offered if it
    // were written in.
    EXPECT_FALSE(Contains(r.out, "listclusters")) << shell;
    EXPECT_FALSE(Contains(r.out, "ldap-password")) << shell;
    EXPECT_FALSE(Contains(r.out, "insecure-skip-tls-verify")) << shell;
  }
  // One-letter names are completed by the scripts that carry the flags.
  EXPECT_TRUE(Contains(Exec({"completion", "fish"}).out, " -l output -s o -r -F ")) << Exec({"completion", "fish"}).out;
  EXPECT_TRUE(Contains(Exec({"completion", "powershell"}).out, "'--output', '-o'"));
  Outcome bad = Exec({"completion", "tcsh"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "Error: invalid argument \"tcsh\" for \"completion\"\n");
  // The shell has no default: leaving it out is an error too.
  EXPECT_EQ(Exec({"completion"}).status, 1);
}

}  // namespace
}  // namespace cli
