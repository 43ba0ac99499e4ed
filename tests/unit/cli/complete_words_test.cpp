/*
 * Checks shell completion by giving Complete a partly typed command line, whose last word is the
 * one to finish, and comparing the candidates and the directive it returns. Ask builds a new
 * command tree for a question and flattens the answer for the tables. Names of clusters and
 * authentication methods come out of files, so the tests that expect them first write login
 * configurations or kubeconfigs into a temporary home. Further checks go through FormatCompletion,
 * or through the hidden commands by way of Execute, to pin the text that a shell script gets to
 * read.
 */
#include "cli/complete_words.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/root.h"
#include "release/embedfs.h"
#include "testkit/env.h"
#include "testkit/files.h"
#include "testkit/tempdir.h"

namespace cli {
namespace {

struct Answer {
  std::string values;  // the candidates' values, space-separated
  int directive;
};

// Asks one question of a tree of its own, so the flags of one case cannot count as already typed
// in the next. The candidates keep the order Complete gave them, so the expected strings pin the
// order as well.
Answer Ask(const std::vector<std::string>& words) {
  std::ostringstream out;
  auto root = NewRoot(out, release::ReleaseFS());
  Completion c = Complete(*root, words);
  std::string values;
  for (const auto& candidate : c.candidates) values += (values.empty() ? "" : " ") + candidate.value;
  return {values, c.directive};
}

// Makes one ClientConfig document whose server is derived from the name. Both arguments go into
// the YAML as they are: a name can bring its own YAML quotes, and methods has to be indented as
// list items under authentication and end with a newline.
std::string Cluster(const std::string& name, const std::string& methods = "  - name: m\n    ldap:\n      host: h\n") {
  return "apiVersion: authentication.kestrel.dev/v2alpha1\nkind: ClientConfig\nspec:\n  name: " + name +
         "\n  server: https://" + name + ".example:6443\n  authentication:\n" + methods;
}

// Three documents in one file. alpha and beta have the default method m, while gamma has two,
// written with corp-oidc before corp-ldap so that a test can tell sorted candidates from file
// order.
const std::string kThreeClusters =
    Cluster("alpha") + "\n---\n" + Cluster("beta") + "\n---\n" +
    Cluster("gamma",
            "  - name: corp-oidc\n    oidc:\n      clientID: c\n      issuerURI: https://idp.example\n"
            "  - name: corp-ldap\n    ldap:\n      host: ldap.example:636\n");

const std::string kCentralized =
    "configVersion: v1\nkind: CentralizedLoginConfig\nspec:\n  gatehouseLoginURI: https://login.example:11001\n"
    "  cluster:\n  - name: east\n    server: https://east.example:443\n"
    "  - name: west\n    server: https://west.example:443\n";

// These rows ask for command names, flag names and values that do not depend on a file. There is
// no temporary home here, so a row that completes cluster names belongs in the tests below, where
// the files read are known.
TEST(Complete, CommandsFlagsAndArguments) {
  const struct {
    std::vector<std::string> words;
    std::string values;
    int directive;
  } cases[] = {
      {{}, "completion help login logout status version", kCompNoFileComp},
      {{""}, "completion help login logout status version", kCompNoFileComp},
      {{"lo"}, "login logout", kCompNoFileComp},
      {{"logi"}, "login", kCompNoFileComp},
      {{"tok"}, "", kCompNoFileComp},  // hidden commands are not offered
      {{"__c"}, "", kCompNoFileComp},
      {{"nosuch", ""}, "", kCompNoFileComp},
      {{"login", "--clu"}, "--cluster", kCompNoFileComp},
      {{"login", "--remote"}, "--remote-bootstrap --remote-login", kCompNoFileComp},
      {{"login", "--ldap"}, "", kCompNoFileComp},                   // hidden flags are not offered
      {{"login", "--cluster", "x", "--clu"}, "", kCompNoFileComp},  // already typed
      {{"login", "--cluster=x", "--dry-run", "--c"}, "", kCompNoFileComp},
      {{"login", "--dry-run", "--h"}, "--help", kCompNoFileComp},
      {{"version", "-"}, "--help -h", kCompNoFileComp},
      {{"login", "--dry-run", ""}, "", kCompNoFileComp},  // no arguments to offer, no files either
      {{"login", "--", "--c"}, "", kCompNoFileComp},      // after "--" nothing is a flag
      {{"completion", ""}, "bash fish powershell zsh", kCompNoFileComp},
      {{"completion", "z"}, "zsh", kCompNoFileComp},
      {{"completion", "bash", ""}, "", kCompNoFileComp},
      {{"help", "lo"}, "login logout", kCompNoFileComp},
      {{"st"}, "status", kCompNoFileComp},
      // -o is offered beside --output, and its values complete after either name.
      {{"status", "-"}, "--cluster --help --kubeconfig --output -h -o", kCompNoFileComp},
      {{"status", "--"}, "--cluster --help --kubeconfig --output", kCompNoFileComp},
      {{"status", "-o", ""}, "json", kCompNoFileComp},
      {{"status", "-o", "j"}, "json", kCompNoFileComp},
      {{"status", "--output", ""}, "json", kCompNoFileComp},
      {{"status", "--output="}, "json", kCompNoFileComp},
      {{"status", "-o", "json", "--o"}, "", kCompNoFileComp},  // already typed
      {{"status", "-ojson", "--o"}, "", kCompNoFileComp},
      {{"status", "-o=json", "--o"}, "", kCompNoFileComp},
      {{"status", "--kubeconfig", ""}, "", kCompDefault},
      // Flags naming files leave the shell to complete file names.
      {{"login", "--kubeconfig", ""}, "", kCompDefault},
      {{"login", "--login-config", "/tm"}, "", kCompDefault},
      {{"login", "--login-config-cert="}, "", kCompDefault},
      {{"create-login-config", "--merge-from", ""}, "", kCompDefault},
      {{"listclusters", "--login-config", ""}, "", kCompDefault},
      // Other values have no candidates and are not file names.
      {{"login", "--user", ""}, "", kCompNoFileComp},
      {{"login", "--server="}, "", kCompNoFileComp},
      {{"login", "--dry-run="}, "", kCompNoFileComp},
      {{"__complete", "login", ""}, "", kCompNoFileComp},
  };
  for (const auto& c : cases) {
    Answer a = Ask(c.words);
    std::string line;
    // Brackets keep an empty word visible in a failure: login followed by an empty word prints
    // [login][].
    for (const auto& w : c.words) line += "[" + w + "]";
    EXPECT_EQ(a.values, c.values) << line;
    EXPECT_EQ(a.directive, c.directive) << line;
  }
}

TEST(Complete, ClusterNamesComeFromTheLoginConfigurationInEffect) {
  // Must outlive the questions: rows without --login-config are answered from the file at the
  // default path under this home.
  testkit::TempHome home;
  home.Write(".config/halyard/kestrel/kubectl-kestrel-config.yaml", kThreeClusters);
  const std::string other = home.Write("other.yaml", Cluster("delta"));
  const std::string central = home.Write("central.yaml", kCentralized);
  // A finished --cluster earlier on the line does not stop its value from being completed again,
  // as the row with x shows. Rows whose source is a URL or a missing file expect an empty list
  // rather than an error.
  const struct {
    std::vector<std::string> words;
    std::string values;
  } cases[] = {
      {{"login", "--cluster", ""}, "alpha beta gamma"},  // the default path
      {{"login", "--cluster", "b"}, "beta"},
      {{"login", "--cluster="}, "alpha beta gamma"},
      {{"login", "--cluster=g"}, "gamma"},
      {{"login", "--login-config", other, "--cluster", ""}, "delta"},
      {{"login", "--login-config=" + other, "--cluster", ""}, "delta"},
      {{"login", "--cluster", "x", "--login-config", other, "--cluster", ""}, "delta"},
      {{"login", "--login-config", central, "--cluster", ""}, "east west"},
      // logout offers the same clusters.
      {{"logout", "--cluster", ""}, "alpha beta gamma"},
      {{"logout", "--login-config", other, "--cluster", ""}, "delta"},
      // --server takes the cluster from the server.
      {{"login", "--server", "https://api.example", "--cluster", ""}, ""},
      // Nothing that would contact the network, wait on a pipe or fail.
      {{"login", "--login-config", "https://127.0.0.1:9/config.yaml", "--cluster", ""}, ""},
      {{"login", "--login-config", "http://127.0.0.1:9/", "--cluster", ""}, ""},
      {{"login", "--login-config", home.Path("missing.yaml"), "--cluster", ""}, ""},
      {{"login", "--login-config", home.Path(""), "--cluster", ""}, ""},
  };
  for (const auto& c : cases) {
    Answer a = Ask(c.words);
    EXPECT_EQ(a.values, c.values) << c.words.at(1) << " " << c.words.at(2);
    // Holds for the rows without candidates too: the shell must not offer file names where a
    // cluster name belongs.
    EXPECT_EQ(a.directive, kCompNoFileComp);
  }

  // Opening a named pipe for reading normally blocks until a writer comes. None comes here, so
  // completion that opened the pipe would hang this test instead of failing it. Where no pipe can
  // be made, the check is skipped.
  const std::string fifo = home.Path("fifo.yaml");
  if (testkit::MakeFIFO(fifo)) {
    EXPECT_EQ(Ask({"login", "--login-config", fifo, "--cluster", ""}).values, "");
  }

  // The servers are the descriptions.
  std::ostringstream out;
  auto root = NewRoot(out, release::ReleaseFS());
  // With e typed, east fits and west does not. A candidate's line is the value, a tab and the
  // description; the last line is a colon and the directive, 4 for kCompNoFileComp.
  EXPECT_EQ(FormatCompletion(Complete(*root, {"login", "--login-config", central, "--cluster", "e"}), true),
            "east\thttps://east.example:443\n:4\n");
  EXPECT_EQ(FormatCompletion(Complete(*root, {"login", "--login-config", central, "--cluster", "e"}), false),
            "east\n:4\n");
}

TEST(Complete, OnlyWhatLoginWouldReadIsOffered) {
  testkit::TempHome home;
  // A centralized configuration counts only when --login-config names it, as for login.
  home.Write(".config/halyard/kestrel/kubectl-kestrel-config.yaml", kCentralized);
  EXPECT_EQ(Ask({"login", "--cluster", ""}).values, "");
  // One document login cannot read makes the whole file unreadable to it.
  const std::string bad = home.Write("bad.yaml", Cluster("alpha") + "\n---\napiVersion: nope/v9\nkind: ClientConfig\n");
  EXPECT_EQ(Ask({"login", "--login-config", bad, "--cluster", ""}).values, "");
  // Names the shell would read as more than a word stay out of the command line.
  const std::string odd = home.Write(
      "odd.yaml", Cluster("ok-1") + "\n---\n" + Cluster("'$(touch pwned)'") + "\n---\n" + Cluster("\"two words\""));
  // The quotes around the other two names are YAML quoting that Cluster passes through, so the
  // names themselves hold a command substitution and a space. The hyphen and the digit in ok-1 are
  // allowed.
  EXPECT_EQ(Ask({"login", "--login-config", odd, "--cluster", ""}).values, "ok-1");
}

// status completes the clusters of the kubeconfig's contexts, not those of a login
// configuration: from --kubeconfig when typed, else from the standard search.
TEST(Complete, StatusClustersComeFromTheKubeconfig) {
  testkit::TempHome home;
  // Contexts a and c share c1, which must come out once. b names c2, which has no entry under
  // clusters and is still offered. d has no cluster and adds nothing, and the name in e holds a
  // command a shell would run, so it is dropped.
  home.Write(".kube/config",
             "clusters:\n- {name: c1, cluster: {server: 'https://c1.example:6443'}}\n"
             "contexts:\n- {name: a, context: {cluster: c1, user: u}}\n- {name: b, context: {cluster: c2, user: u}}\n"
             "- {name: c, context: {cluster: c1, user: v}}\n- {name: d, context: {user: w}}\n"
             "- {name: e, context: {cluster: '$(touch pwned)', user: w}}\n");
  const std::string other = home.Write("other", "contexts:\n- {name: x, context: {cluster: c9, user: u}}\n");
  home.Write(".config/halyard/kestrel/kubectl-kestrel-config.yaml", kThreeClusters);
  const struct {
    std::vector<std::string> words;
    std::string values;
  } cases[] = {
      {{"status", "--cluster", ""}, "c1 c2"},
      {{"status", "--cluster", "c"}, "c1 c2"},
      {{"status", "--cluster=c2"}, "c2"},
      {{"status", "--kubeconfig", other, "--cluster", ""}, "c9"},
      {{"status", "--kubeconfig=" + other, "-o", "json", "--cluster", ""}, "c9"},
      {{"status", "--kubeconfig", home.Path("missing"), "--cluster", ""}, ""},
  };
  for (const auto& c : cases) {
    Answer a = Ask(c.words);
    EXPECT_EQ(a.values, c.values) << c.words.at(1) << " " << c.words.at(2);
    EXPECT_EQ(a.directive, kCompNoFileComp);
  }
  {
    // KUBECONFIG takes the place of .kube/config in the standard search. The braces end the
    // setting after this question, since the check below expects c1 and c2 again.
    testkit::ScopedEnv env("KUBECONFIG", other);
    EXPECT_EQ(Ask({"status", "--cluster", ""}).values, "c9");
  }
  std::ostringstream out;
  auto root = NewRoot(out, release::ReleaseFS());
  // c2 has no server to describe it, so its line carries no tab.
  EXPECT_EQ(FormatCompletion(Complete(*root, {"status", "--cluster", "c"}), true),
            "c1\thttps://c1.example:6443\nc2\n:4\n");
}

TEST(Complete, AuthMethodsOfTheChosenCluster) {
  testkit::TempHome home;
  const std::string cfg = home.Write("cfg.yaml", kThreeClusters);
  const std::string central = home.Write("central.yaml", kCentralized);
  EXPECT_EQ(Ask({"login", "--login-config", cfg, "--cluster", "gamma", "--preferred-auth", ""}).values,
            "corp-ldap corp-oidc");
  EXPECT_EQ(Ask({"login", "--login-config", cfg, "--cluster=gamma", "--preferred-auth=corp-o"}).values, "corp-oidc");
  EXPECT_EQ(Ask({"login", "--login-config", cfg, "--cluster", "alpha", "--preferred-auth", ""}).values, "m");
  // Without a known ClientConfig cluster there are no methods to name, and the answer is empty
  // rather than the methods of some other cluster.
  for (const std::vector<std::string>& words : {
           std::vector<std::string>{"login", "--login-config", cfg, "--preferred-auth", ""},  // no cluster chosen
           {"login", "--login-config", cfg, "--cluster", "nosuch", "--preferred-auth", ""},
           {"login", "--login-config", central, "--cluster", "east", "--preferred-auth", ""},
       }) {
    Answer a = Ask(words);
    EXPECT_EQ(a.values, "") << words.at(4);
    EXPECT_EQ(a.directive, kCompNoFileComp);
  }
  std::ostringstream out;
  auto root = NewRoot(out, release::ReleaseFS());
  // The description is the kind of method: an ldap entry gives LDAP and an oidc entry OIDC.
  EXPECT_EQ(
      FormatCompletion(
          Complete(*root, {"login", "--login-config", cfg, "--cluster", "gamma", "--preferred-auth", "corp"}), true),
      "corp-ldap\tLDAP\ncorp-oidc\tOIDC\n:4\n");
}

TEST(Complete, TheHiddenCommandAnswersWithoutParsing) {
  // Words that the parser would act on (--help, a bad value, an unknown flag) are only
  // words to complete here; the answer is always the protocol's text and status 0.
  const struct {
    // The first word chooses the hidden command and the rest is the line to complete. With
    // __complete alone there is no word to complete, so the root's visible commands are listed.
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"__complete", "login", "--he"}, "--help\thelp for login\n:4\n"},
      {{"__completeNoDesc", "login", "--he"}, "--help\n:4\n"},
      {{"__complete", "--help"}, "--help\thelp for kubectl-kestrel\n:4\n"},
      {{"__complete", "token", "--access-token-expiry=soon", "--bogus", ""}, ":4\n"},
      {{"__complete"},
       "completion\tGenerate the autocompletion script for the specified shell\n"
       "help\tHelp about any command\n"
       "login\tPerform the login flows to generate authenticated kubeconfig files for the kubectl "
       "client. Will allow kubectl to authenticate calls to the Kubernetes API server\n"
       "logout\tEnd the login sessions of a cluster, or all of them, at the identity provider too where it allows\n"
       "status\tShow the kubeconfig's logins: their form, whom they name (unverified) and when they expire\n"
       "version\tPrint version information\n:4\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    auto root = NewRoot(out, release::ReleaseFS());
    EXPECT_EQ(Execute(*root, c.args, out), 0);
    EXPECT_EQ(out.str(), c.out) << c.args.back();
  }
}

// A newline ends a candidate and a tab starts its description, so both become spaces inside a
// description. An empty description leaves no tab behind, and kCompDefault prints as :0.
TEST(Complete, DescriptionsStayOnTheirLine) {
  Completion c{{{"a", "one\ntwo\tthree"}, {"b", ""}}, kCompDefault};
  EXPECT_EQ(FormatCompletion(c, true), "a\tone two three\nb\n:0\n");
}

}  // namespace
}  // namespace cli
