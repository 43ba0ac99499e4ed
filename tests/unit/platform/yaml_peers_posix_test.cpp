// The YAML we write, read by readers nobody here wrote: Python's two YAML libraries and
// kubectl itself, run as the Linux programs they are.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/base/format.h"
#include "platform/yaml/yaml.h"
#include "testkit/matchers.h"
#include "testkit/tempdir.h"
#include "unit/platform/yaml_fixture.h"

namespace platform::yaml {
namespace {

using testkit::ReadFile;
using testkit::Succeeds;
using testkit::TempDir;
using testkit::WriteFile;

// Runs a shell command and returns its standard output; fails the test on a non-zero status.
std::string RunCommand(const std::string& command) {
  std::string out;
  // popen hands the command to the shell, so callers may use quotes and redirections, and must
  // quote paths themselves. Only standard output comes back through the pipe.
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buf[65536];
  // fread returns 0 at the end of the output. Reading it all before pclose matters: a child still
  // writing to a closed pipe would be killed and reported as a failure.
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the shell and returns a wait status, not an exit code: on Linux exit 3
  // arrives as 768. Hence the macros, which also catch an end by signal.
  int status = pclose(p);
  // EXPECT, since ASSERT cannot be used in a function that returns a value. The caller still gets
  // whatever was printed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << out;
  return out;
}

// Texts that a careless writer would let turn into something else.
const std::vector<std::string>& TrickyTexts() {
  // Built once and shared by reference. The order counts: the kubeconfig test puts the index into
  // its names and relies on "yes" being first.
  static const std::vector<std::string> texts = {
      "yes",
      "on",
      "Off",
      "y",
      "n",
      "123",
      "0x1F",
      "0o17",
      "017",
      "1_000",
      "1e3",
      "1.5",
      ".inf",
      "null",
      "~",
      "",
      " lead",
      "trail ",
      "a: b",
      "#x",
      "a #b",
      "-x",
      "?x",
      "@x",
      "*x",
      "&x",
      "!x",
      "%x",
      "'x",
      "\"x",
      "{x",
      "[x",
      "1:20",
      "2001-12-14",
      "<<",
      "=",
      "multi\nline\n",
      "tab\tx",
      "ünïcödé",
      "x:",
  };
  return texts;
}

// A broad set: every printable ASCII character alone, doubled, and at the start, the
// end and beside a space in short text, with the tricky texts and some non-ASCII ones.
std::vector<std::string> OracleTexts() {
  // A copy, so the shared list stays as it is. The tricky texts come first and keep their places
  // when repeats are dropped below.
  std::vector<std::string> t = TrickyTexts();
  // 95 characters in eight forms each give 760 candidates, some of them equal: for 'a', doubling
  // it and putting an "a" before it both give "aa".
  for (int c = 0x20; c < 0x7F; ++c) {
    std::string ch(1, static_cast<char>(c));
    for (const std::string& s :
         {ch, ch + ch, "a" + ch, ch + "a", "a " + ch, ch + " a", "a" + ch + " b", "a " + ch + "b"}) {
      t.push_back(s);
    }
  }
  // Many of these are text to one YAML version and something else to the other: 0b11 is the
  // integer 3 in YAML 1.1 but a string in 1.2, and 12:30:45 is a base-60 number in 1.1.
  for (const char* s : {"\xc3\xa9",
                        "\xc2\xa0x",
                        "x\xc2\xa0",
                        "\xe2\x80\xa8",
                        "\xc2\x85",
                        "\xef\xbb\xbfx",
                        "\xf0\x9f\x98\x80",
                        "\xc2\x80",
                        "\xef\xbf\xbe",
                        "\t",
                        "\r\n",
                        "\x01",
                        "a\n",
                        "\n",
                        "--",
                        "---",
                        "...",
                        "!!str",
                        "0.",
                        "+.5",
                        ".5e3",
                        "1e",
                        "0b11",
                        "0x_1",
                        "1__0",
                        "12:30:45",
                        "190:20:30",
                        "2001-12-14t21:59:43.10-05:00",
                        "2001-12-14 21:59:43.10 -5",
                        "~x",
                        "null x",
                        "true x",
                        "C:\\path",
                        "{a: b}",
                        "[a, b]",
                        "a: b: c",
                        "line\n  indented\nback\n",
                        "trailing\nspace \n",
                        "TRUE",
                        "FALSE",
                        "Null",
                        ".Inf",
                        "-.INF",
                        "+12",
                        "-0x1F",
                        "0o",
                        "0O17",
                        "1_0.5",
                        "1.5e+3",
                        "1.5E3",
                        "6.8523015e+5",
                        "685.230_15e+03",
                        "685_230.15",
                        "-1:30",
                        "1:30.5",
                        "0.1.2",
                        "v1.27.3",
                        "MIIB+/=="}) {
    t.emplace_back(s);
  }
  // The length is given because a plain C string would end at the leading NUL and add an empty
  // text instead.
  t.emplace_back(std::string("\0a", 2));
  t.emplace_back(std::string(1500, 'k'));  // too long for an implicit key
  std::vector<std::string> unique;         // each text once, so it can be a key too
  for (const std::string& s : t) {
    // Keeps the first of equal texts, in order: "y" stands in the tricky list, so the one from the
    // character loop is dropped.
    if (std::find(unique.begin(), unique.end(), s) == unique.end()) unique.push_back(s);
  }
  return unique;
}

// Two YAML readers nobody here wrote, one of each version, read every text we write
// as that very text, as a value and as a key.
TEST(YamlOracles, Yaml11And12ReadersSeeTheSameText) {
  TempDir dir;
  const std::vector<std::string> texts = OracleTexts();
  // The same texts go into the document twice, as sequence items and as mapping keys, so that
  // index i means the same text in both lists when the readers answer.
  Node values = Node::Sequence();
  Node keys = Node::Mapping();
  for (size_t i = 0; i < texts.size(); ++i) {
    values.Append(Node::Text(texts[i]));
    // Set on a key already present would replace its value, which is why the texts must be
    // distinct. The number stored is only filler: the script reports the keys alone.
    keys.Set(texts[i], Node::Int(static_cast<std::int64_t>(i)));
  }
  // Layouts too: nesting of every kind, keys too long to be implicit, multi-line text
  // at several depths.
  const std::string long_key(1200, 'k');
  // In nlohmann's braces a list whose elements are all pairs led by a string becomes an object,
  // and other lists become arrays: {"x", "y"} is an array, {{"a", {"x", "y"}}} an object. Empty
  // ones are spelled out, as a bare {} says neither. The suffixes keep the long keys distinct, one
  // each for a mapping, a sequence, a sequence again and a scalar below a long key.
  nlohmann::ordered_json structures = {
      {"nested", {{"a", {"b", nlohmann::json::array()}}, nlohmann::json::object(), {{{"x", {1, 2}}}}}},
      {long_key, {{"a", {"x", "y"}}}},
      {long_key + "2", {"a", "b"}},
      {long_key + "3", "scalar"},
      {"", "empty key"},
      {"lit", {"line1\nline2\n", {{"k", "a\n  b"}}, {"x\ny", {"z\n"}}}},
      {"deep", {{"a", {{"b", {{{"c", "x\ny"}, {"d", nlohmann::json::array()}}}}}}}},
  };
  Node doc = Node::Mapping({{"values", values}, {"keys", keys}, {"structures", FromJSON(structures)}});
  // If emitting fails, MustEmit records it and returns an empty string. Both readers then find no
  // document, and the script reports that as an error.
  WriteFile(dir.Path("doc.yaml"), MustEmit(doc));
  // describe() wraps what is not a string in an object, so a "yes" read as a boolean cannot pass
  // for text and the failure shows what it became. Each reader has its own try, so one failing
  // leaves the other's answer intact. json.dumps escapes non-ASCII characters by default, which
  // keeps the pipe's encoding out of the result.
  WriteFile(dir.Path("read.py"), R"(import json, sys
import yaml
from ruamel.yaml import YAML
text = open(sys.argv[1], encoding="utf-8").read()
def describe(v):
    return v if isinstance(v, str) else {"not text": repr(v)}
out = {}
for name, load in (("YAML 1.1", yaml.safe_load), ("YAML 1.2", YAML(typ="safe", pure=True).load)):
    try:
        doc = load(text)
        out[name] = {"values": [describe(v) for v in doc["values"]], "keys": [describe(k) for k in doc["keys"]],
                     "structures": doc["structures"]}
    except Exception as e:
        out[name] = {"error": str(e)}
print(json.dumps(out))
)");
  // The Debian interpreter, which has both readers installed.
  std::string out = RunCommand("/usr/bin/python3 '" + dir.Path("read.py") + "' '" + dir.Path("doc.yaml") + "'");
  // With exceptions off, bad JSON gives a discarded value, so the check below can print the raw
  // output.
  auto got = nlohmann::json::parse(out, nullptr, false);
  ASSERT_FALSE(got.is_discarded()) << out;
  for (const char* reader : {"YAML 1.1", "YAML 1.2"}) {
    SCOPED_TRACE(reader);
    const auto& r = got[reader];
    // Stops here because a reader that failed reports no values, keys or structures to look at.
    ASSERT_FALSE(r.contains("error")) << r["error"];
    // The sizes must match before the loop indexes these arrays. A smaller key count also reveals
    // two texts that a reader took for one key.
    ASSERT_EQ(r["values"].size(), texts.size());
    ASSERT_EQ(r["keys"].size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(r["values"][i], texts[i]) << Quote(texts[i]);
      EXPECT_EQ(r["keys"][i], texts[i]) << Quote(texts[i]);
    }
    // Converting to the sorted json type makes this a comparison of content: the order of keys
    // does not count, the order of list items does.
    EXPECT_EQ(r["structures"], nlohmann::json(structures));
  }
}

// Builds one cluster, user and context for each tricky text, lets kubectl turn the file into JSON
// and compares that field by field. The text stands inside names and, bare, as token, argument and
// environment value.
TEST(YamlKubectl, ReadsTheKubeconfigWeWrite) {
  TempDir dir;
  const std::string file = dir.Path("config");
  // 1500 is a multiple of four, so this is valid base64 without padding. kubectl decodes it to
  // 1125 bytes and encodes them to the same string again.
  std::string ca(1500, 'A');
  Node clusters = Node::Sequence();
  Node users = Node::Sequence();
  Node contexts = Node::Sequence();
  const auto& texts = TrickyTexts();
  for (size_t i = 0; i < texts.size(); ++i) {
    // The prefix and index keep names distinct and non-empty: the first is n0yes, and the empty
    // text at index 15 gives n15. The loop that checks the result must build them the same way.
    std::string name = "n" + std::to_string(i) + texts[i];
    Node cluster = Node::Mapping();
    cluster.Set("certificate-authority-data", Node::Text(ca));
    cluster.Set("server", Node::Text("https://h" + std::to_string(i) + ":6443"));
    // Alternates so that both boolean values are written, true for even indexes.
    cluster.Set("insecure-skip-tls-verify", Node::Bool(i % 2 == 0));
    clusters.Append(Node::Mapping({{"cluster", std::move(cluster)}, {"name", Node::Text(name)}}));

    Node exec = Node::Mapping();
    exec.Set("apiVersion", Node::Text("client.authentication.k8s.io/v1beta1"));
    exec.Set("command", Node::Text("kestrel"));
    exec.Set("args", Node::Sequence({Node::Text("token"), Node::Text(texts[i])}));
    exec.Set("env", Node::Sequence({Node::Mapping({{"name", Node::Text("V")}, {"value", Node::Text(texts[i])}})}));
    exec.Set("provideClusterInfo", Node::Bool(true));
    exec.Set("interactiveMode", Node::Text("Never"));
    Node user = Node::Mapping({{"exec", std::move(exec)}, {"token", Node::Text(texts[i])}});
    users.Append(Node::Mapping({{"name", Node::Text(name)}, {"user", std::move(user)}}));

    Node context = Node::Mapping({{"cluster", Node::Text(name)}, {"user", Node::Text(name)}});
    contexts.Append(Node::Mapping({{"context", std::move(context)}, {"name", Node::Text(name)}}));
  }
  // One more user whose exec arguments are the broad set of texts.
  const std::vector<std::string> many = OracleTexts();
  Node many_args = Node::Sequence();
  for (const std::string& t : many) many_args.Append(Node::Text(t));
  users.Append(Node::Mapping(
      {{"name", Node::Text("many")},
       {"user", Node::Mapping({{"exec", Node::Mapping({{"apiVersion", Node::Text("client.authentication.k8s.io/v1")},
                                                       {"command", Node::Text("kestrel")},
                                                       {"args", std::move(many_args)}})}})}}));
  Node config = Node::Mapping();
  config.Set("apiVersion", Node::Text("v1"));
  config.Set("kind", Node::Text("Config"));
  config.Set("clusters", std::move(clusters));
  config.Set("users", std::move(users));
  config.Set("contexts", std::move(contexts));
  // Must equal the name built for index 0, "n" + "0" + "yes".
  config.Set("current-context", Node::Text("n0yes"));
  config.Set("preferences", Node::Mapping());
  WriteFile(file, MustEmit(config));

  // Without --raw kubectl replaces tokens and certificate data by placeholders, and the
  // comparisons below would fail.
  std::string json_text = RunCommand("kubectl config view --kubeconfig '" + file + "' -o json --raw");
  auto got = nlohmann::json::parse(json_text, nullptr, false);
  ASSERT_FALSE(got.is_discarded()) << json_text;
  EXPECT_EQ(got["current-context"], "n0yes");
  // kubectl lists entries sorted by name.
  auto by_name = [&](const char* list) {
    std::map<std::string, nlohmann::json> m;
    for (const auto& e : got[list]) m[e["name"].get<std::string>()] = e;
    return m;
  };
  auto got_clusters = by_name("clusters");
  auto got_users = by_name("users");
  auto got_contexts = by_name("contexts");
  ASSERT_EQ(got_clusters.size(), texts.size());
  // One more than the texts, for the user named "many".
  ASSERT_EQ(got_users.size(), texts.size() + 1);
  EXPECT_EQ(got_users["many"]["user"]["exec"]["args"], nlohmann::json(many));
  ASSERT_EQ(got_contexts.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    std::string name = "n" + std::to_string(i) + texts[i];
    const auto& c = got_clusters[name];
    EXPECT_EQ(c["cluster"]["server"], "https://h" + std::to_string(i) + ":6443");
    EXPECT_EQ(c["cluster"]["certificate-authority-data"], ca);
    // The default stands in for a false value that kubectl leaves out of its output.
    EXPECT_EQ(c["cluster"].value("insecure-skip-tls-verify", false), i % 2 == 0);
    const auto& u = got_users[name];
    EXPECT_EQ(u["user"].value("token", ""), texts[i]);  // kubectl leaves out an empty token
    // The bare text, without the prefix that the names have, so here its quoting alone decides
    // whether kubectl sees a string.
    EXPECT_EQ(u["user"]["exec"]["args"], nlohmann::json::array({"token", texts[i]}));
    EXPECT_EQ(u["user"]["exec"]["env"][0]["value"], texts[i]);
    EXPECT_EQ(u["user"]["exec"]["provideClusterInfo"], true);
    EXPECT_EQ(got_contexts[name]["context"]["user"], name);
  }
}

// The other direction: kubectl creates the file, we parse, edit and rewrite it, and kubectl must
// then see the edits and everything else unchanged.
TEST(YamlKubectl, EditsAFileKubectlWrote) {
  TempDir dir;
  const std::string file = dir.Path("config");
  const std::string kc = "kubectl config --kubeconfig '" + file + "' ";
  // kubectl's confirmation lines are thrown away; what counts is the exit status, which RunCommand
  // checks, and the file that each command extends.
  RunCommand(kc + "set-cluster c1 --server=https://one:6443 >/dev/null");
  RunCommand(kc + "set-cluster c2 --server=https://two:6443 --insecure-skip-tls-verify=true >/dev/null");
  RunCommand(kc + "set-credentials u1 --token=secret-1 >/dev/null");
  RunCommand(kc + "set-context ctx --cluster=c1 --user=u1 >/dev/null");
  // Comes after set-context because kubectl refuses to switch to a context that does not exist.
  RunCommand(kc + "use-context ctx >/dev/null");

  Node config = MustParse(ReadFile(file));
  ASSERT_TRUE(config.Find("clusters")->IsSequence());
  // Points into the tree, so the edit through it changes config itself. The loop must take the
  // items by reference, or this would point at a copy.
  Node* c2 = nullptr;
  for (Node& c : config.Find("clusters")->items()) {
    if (c.Find("name")->text() == "c2") c2 = &c;
  }
  ASSERT_NE(c2, nullptr);
  EXPECT_EQ(*c2->Find("cluster")->Find("insecure-skip-tls-verify")->AsBool(), true);
  // Edit in place: a new server for c2, a second user, and a user with a tricky token.
  c2->Find("cluster")->Set("server", Node::Text("https://two-b:6443"));
  // Grows the users list, not the clusters list that c2 points into. The token must be written as
  // "yes" in quotes, or kubectl would meet a boolean where it wants a string.
  config.Find("users")->Append(
      Node::Mapping({{"name", Node::Text("u2")}, {"user", Node::Mapping({{"token", Node::Text("yes")}})}}));
  WriteFile(file, MustEmit(config));

  auto got = nlohmann::json::parse(RunCommand("kubectl config view --kubeconfig '" + file + "' -o json --raw"));
  EXPECT_EQ(got["current-context"], "ctx");
  // Collected by name, so order does not matter, and compared as a whole: c1 must have kept its
  // server and no cluster may be lost or added.
  std::map<std::string, std::string> servers;
  for (const auto& c : got["clusters"]) servers[c["name"]] = c["cluster"]["server"];
  EXPECT_EQ(servers, (std::map<std::string, std::string>{{"c1", "https://one:6443"}, {"c2", "https://two-b:6443"}}));
  // u1 shows that a user written by kubectl survives our rewrite, u2 that the appended one is read
  // with its token as text.
  std::map<std::string, std::string> tokens;
  for (const auto& u : got["users"]) tokens[u["name"]] = u["user"]["token"];
  EXPECT_EQ(tokens, (std::map<std::string, std::string>{{"u1", "secret-1"}, {"u2", "yes"}}));
}

}  // namespace
}  // namespace platform::yaml
