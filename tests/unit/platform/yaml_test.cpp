/*
 * Tests the YAML library from text to tree and back: which type a plain scalar gets, when written
 * text is quoted, whether reading and writing keep a tree, what errors say, and how trees are
 * edited and converted to JSON. Most checks are tables run through one loop, and many compare
 * whole error messages, so their wording and line numbers are fixed here too. MustParse and
 * MustEmit record a failure and return a null node or an empty string; tests that expect an error
 * therefore call Parse and Emit and inspect the Result. The round-trip and mutation tests share
 * the constant kFixture.
 */
#include "platform/yaml/yaml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>
#include "platform/base/format.h"

#include "testkit/matchers.h"
#include "testkit/tempdir.h"
#include "unit/platform/yaml_fixture.h"

namespace platform::yaml {
namespace {

using ::testing::StartsWith;
using testkit::FailsWithMessage;
using testkit::ReadFile;
using testkit::Succeeds;
using testkit::TempDir;
using testkit::WriteFile;

// ---------------------------------------------------------------------------------
// Resolution of plain scalars, the way Kubernetes tools read them.

TEST(YamlResolve, PlainScalarTable) {
  // One row per spelling. Words count in lower case, capitalised or in capitals, so True is a
  // boolean and tRUE is text.
  struct Case {
    const char* text;
    Type type;
    // Built from the value, not the spelling: 0x1F gives 31, 017 is octal and gives 8 + 7 = 15,
    // yes gives true, 1_0.5 loses its underscore, and the null spellings all give an empty text.
    const char* as_text;  // what a lenient text field reads
  } cases[] = {
      {"", Type::kNull, ""},
      {"~", Type::kNull, ""},
      {"null", Type::kNull, ""},
      {"Null", Type::kNull, ""},
      {"NULL", Type::kNull, ""},
      {"nULL", Type::kStr, "nULL"},
      {"true", Type::kBool, "true"},
      {"True", Type::kBool, "true"},
      {"TRUE", Type::kBool, "true"},
      {"tRUE", Type::kStr, "tRUE"},
      {"y", Type::kBool, "true"},
      {"Y", Type::kBool, "true"},
      {"yes", Type::kBool, "true"},
      {"Yes", Type::kBool, "true"},
      {"YES", Type::kBool, "true"},
      {"on", Type::kBool, "true"},
      {"On", Type::kBool, "true"},
      {"ON", Type::kBool, "true"},
      {"oN", Type::kStr, "oN"},
      {"false", Type::kBool, "false"},
      {"n", Type::kBool, "false"},
      {"N", Type::kBool, "false"},
      {"no", Type::kBool, "false"},
      {"NO", Type::kBool, "false"},
      {"off", Type::kBool, "false"},
      {"Off", Type::kBool, "false"},
      {"OFF", Type::kBool, "false"},
      {"0", Type::kInt, "0"},
      {"-12", Type::kInt, "-12"},
      {"+12", Type::kInt, "12"},
      {"1_000", Type::kInt, "1000"},
      {"0x1F", Type::kInt, "31"},
      {"-0x10", Type::kInt, "-16"},
      {"0o17", Type::kInt, "15"},
      {"017", Type::kInt, "15"},
      {"0b101", Type::kInt, "5"},
      {"9223372036854775807", Type::kInt, "9223372036854775807"},
      {"-9223372036854775808", Type::kInt, "-9223372036854775808"},
      {"18446744073709551615", Type::kInt, "18446744073709551615"},
      {"99999999999999999999", Type::kFloat, "1e+20"},  // beyond 64 bits: a float
      {"08", Type::kFloat, "8"},                        // not octal, but a decimal float
      {"0x", Type::kStr, "0x"},
      {"0xG1", Type::kStr, "0xG1"},
      {"_1", Type::kStr, "_1"},
      {"1.5", Type::kFloat, "1.5"},
      {"1e3", Type::kFloat, "1000"},
      {"-1.5E-3", Type::kFloat, "-0.0015"},
      {".5", Type::kFloat, "0.5"},
      {"-.5", Type::kFloat, "-0.5"},
      {"1.", Type::kFloat, "1"},
      {"1_0.5", Type::kFloat, "10.5"},
      {".inf", Type::kFloat, "+Inf"},
      {"-.Inf", Type::kFloat, "-Inf"},
      {"+.INF", Type::kFloat, "+Inf"},
      {".NaN", Type::kFloat, "NaN"},
      {"1e999", Type::kStr, "1e999"},  // overflow stays text
      {"1.2.3", Type::kStr, "1.2.3"},
      {".", Type::kStr, "."},
      {"2001-12-14", Type::kStr, "2001-12-14"},
      {"1:20", Type::kStr, "1:20"},
      {"<<", Type::kStr, "<<"},
      {"v1", Type::kStr, "v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Asks the resolver directly first, then the whole parser, since both have to agree on the
    // type. For the empty row the document is just "v: ", a key without a value, which reads as
    // null.
    EXPECT_EQ(ResolvePlain(c.text), c.type);
    // The same text read from a document.
    Node doc = MustParse(std::string("v: ") + c.text);
    const Node* v = doc.Find("v");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type(), c.type);
    EXPECT_EQ(v->IsNull(), c.type == Type::kNull);
    Result<std::string> text = v->AsText();
    // Conversion to text must succeed for every row, null included.
    ASSERT_THAT(text, Succeeds());
    EXPECT_EQ(*text, c.as_text);
  }
}

TEST(YamlResolve, QuotedBlockAndTaggedScalars) {
  // Quotes and blocks make text of anything inside them. A tag overrides the quotes, so !!int "12"
  // is an integer, but !!int abc stays text because it holds no number. A lone ! and an unknown
  // tag also give text.
  Node doc = MustParse(
      "a: '123'\n"
      "b: \"true\"\n"
      "c: !!str 123\n"
      "d: |\n  1\n"
      "e: !!int \"12\"\n"
      "f: !!float 1\n"
      "g: !!int abc\n"
      "h: ! 12\n"
      "i: !custom 5\n"
      "j: \"\"\n");
  struct Case {
    const char* key;
    Type type;
    const char* text;
  } cases[] = {
      {"a", Type::kStr, "123"}, {"b", Type::kStr, "true"}, {"c", Type::kStr, "123"}, {"d", Type::kStr, "1\n"},
      {"e", Type::kInt, "12"},  {"f", Type::kFloat, "1"},  {"g", Type::kStr, "abc"}, {"h", Type::kStr, "12"},
      {"i", Type::kStr, "5"},   {"j", Type::kStr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Node* v = doc.Find(c.key);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type(), c.type);
    // text() is the content without quotes or block marks, not a converted value. The | block
    // keeps its final line break, hence "1\n".
    EXPECT_EQ(v->text(), c.text);
  }
  EXPECT_EQ(doc.Find("a")->style(), Style::kSingleQuoted);
  EXPECT_EQ(doc.Find("b")->style(), Style::kDoubleQuoted);
  EXPECT_EQ(doc.Find("d")->style(), Style::kLiteral);
  // The !! shorthand is stored as the full tag, a local tag such as !custom as written, and a lone
  // ! as an empty one.
  EXPECT_EQ(doc.Find("c")->tag(), "tag:yaml.org,2002:str");
  EXPECT_EQ(doc.Find("i")->tag(), "!custom");
  EXPECT_EQ(doc.Find("h")->tag(), "");
}

TEST(YamlResolve, TypedAccessors) {
  EXPECT_EQ(*Node::Scalar("0x1F").AsInt(), 31);
  // The lowest 64-bit value: its digits without the sign, 9223372036854775808, are one more than
  // INT64_MAX, so the sign has to be part of the range check.
  EXPECT_EQ(*Node::Scalar("-9223372036854775808").AsInt(), INT64_MIN);
  EXPECT_EQ(*Node::Scalar("Off").AsBool(), false);
  EXPECT_EQ(*Node::Scalar("YES").AsBool(), true);
  EXPECT_DOUBLE_EQ(*Node::Scalar("1_0.5").AsFloat(), 10.5);
  // An integer spelling read as a float keeps its base: 15, not 17.
  EXPECT_DOUBLE_EQ(*Node::Scalar("017").AsFloat(), 15);

  Node doc = MustParse("a: 18446744073709551615\nb: '5'\nc: [1]\nd: true\n");
  // The first value is a valid YAML integer, the highest unsigned 64-bit one, but too large for a
  // signed result. The second is text because of its quotes. Each message carries the line where
  // the node stood and its text.
  struct Failure {
    Result<std::int64_t> int_result;
    const char* error;
  } failures[] = {
      {doc.Find("a")->AsInt(), "yaml: line 1: cannot unmarshal !!int `18446744073709551615` into int64"},
      {doc.Find("b")->AsInt(), "yaml: line 2: cannot unmarshal !!str `5` into int64"},
      {doc.Find("d")->AsInt(), "yaml: line 4: cannot unmarshal !!bool `true` into int64"},
  };
  for (const auto& f : failures) EXPECT_THAT(f.int_result, FailsWithMessage(f.error));
  // A collection has no text to quote, so the message names just its kind.
  Result<std::string> seq_text = doc.Find("c")->AsText();
  EXPECT_THAT(seq_text, FailsWithMessage("yaml: line 3: cannot unmarshal !!seq into string"));
  // This looks at whether the Result holds a value, not at the boolean: the conversion itself must
  // fail. The checks above that use *AsBool() look at the value.
  EXPECT_FALSE(doc.Find("b")->AsBool());
  EXPECT_FALSE(Node::Text("true").AsBool());  // text is never a boolean
}

// ---------------------------------------------------------------------------------
// Writing text: plain only when every reader sees the same text.

TEST(YamlEmit, QuotingTable) {
  // Indicators matter by position: a:b and a#b stay plain, while "a: b" and "a #b" would start a
  // value or a comment and are quoted. Text that some reader takes for a number, date, boolean or
  // null is quoted too, so 1.2.3 is, but v1.2 is not.
  struct Case {
    std::string text;
    const char* written;  // the value as it appears after "k: "
  } cases[] = {
      {"abc", "abc"},
      {"a b", "a b"},
      {"a:b", "a:b"},
      {"a#b", "a#b"},
      {"https://example.com/#/x?y=1&z=2", "https://example.com/#/x?y=1&z=2"},
      {"a,b[c]{d}", "a,b[c]{d}"},
      {"v1.2", "v1.2"},
      {"ünïcödé ✓", "ünïcödé ✓"},
      {"foo-bar", "foo-bar"},
      {"", "\"\""},
      {"yes", "\"yes\""},
      {"On", "\"On\""},
      {"y", "\"y\""},
      {"N", "\"N\""},
      {"true", "\"true\""},
      {"123", "\"123\""},
      {"-1", "\"-1\""},
      {"0x1F", "\"0x1F\""},
      {"0o17", "\"0o17\""},
      {"017", "\"017\""},
      {"1_000", "\"1_000\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"1e3", "\"1e3\""},
      {"1.5", "\"1.5\""},
      {".inf", "\".inf\""},
      {".NaN", "\".NaN\""},
      {"1:20", "\"1:20\""},    // sexagesimal in YAML 1.1
      {"1.2.3", "\"1.2.3\""},  // a float to a literal YAML 1.1 reader
      {"2001-12-14", "\"2001-12-14\""},
      {"2024-01-02T03:04:05Z", "\"2024-01-02T03:04:05Z\""},
      {"<<", "\"<<\""},
      {"=", "\"=\""},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"a: b", "\"a: b\""},
      {"x:", "\"x:\""},
      {"#x", "\"#x\""},
      {"a #b", "\"a #b\""},
      {"-x", "\"-x\""},
      {"- x", "\"- x\""},
      {"?x", "\"?x\""},
      {":x", "\":x\""},
      {"@x", "\"@x\""},
      {"`x", "\"`x\""},
      {"*x", "\"*x\""},
      {"&x", "\"&x\""},
      {"!x", "\"!x\""},
      {"%x", "\"%x\""},
      {"|x", "\"|x\""},
      {">x", "\">x\""},
      {"'x", "\"'x\""},
      {"\"x", "\"\\\"x\""},
      {"{x", "\"{x\""},
      {"[x", "\"[x\""},
      {",x", "\",x\""},
      {"a\tb", "\"a\\tb\""},
      {"bell\x07", "\"bell\\a\""},
      {"nel\xc2\x85x", "\"nel\\Nx\""},
      {"line1\nline2", "|-\n  line1\n  line2"},
      {"line1\nline2\n", "|\n  line1\n  line2"},
      // Text that would need indentation or chomping hints in a block is double-quoted.
      {"line1\n\n", "\"line1\\n\\n\""},
      {"  indented\nnext", "\"  indented\\nnext\""},
      {"\nfirst empty", "\"\\nfirst empty\""},
      {"a\n\nb\n", "|\n  a\n\n  b"},
      {"trailing space \nx", "\"trailing space \\nx\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Node doc = Node::Mapping();
    doc.Set("k", Node::Text(c.text));
    std::string out = MustEmit(doc);
    // The line break added here ends the block rows as well: "line1\nline2\n" is written with |
    // and "line1\nline2" with |-, and the last break belongs to the document in both.
    EXPECT_EQ(out, std::string("k: ") + c.written + "\n");
    // Reads back as the very same text, as a key too.
    Node back = MustParse(out);
    ASSERT_NE(back.Find("k"), nullptr);
    EXPECT_EQ(back.Find("k")->type(), Type::kStr);
    EXPECT_EQ(back.Find("k")->text(), c.text);
    // As a key only the text read back is compared, not how it was written: a text of several
    // lines cannot be written as a block in front of a colon.
    Node keyed = Node::Mapping();
    keyed.Set(c.text, Node::Int(1));
    Node keyed_back = MustParse(MustEmit(keyed));
    // Exactly one entry must come back before entries()[0] is read; a badly written key could have
    // split into more.
    ASSERT_EQ(keyed_back.size(), 1u);
    EXPECT_EQ(keyed_back.entries()[0].key, c.text);
  }
}

TEST(YamlEmit, ValuesBuiltInCode) {
  Node doc = Node::Mapping();
  // The key needs quotes when written, or it would be read back as a null key.
  doc.Set("null", Node::Null());
  doc.Set("int", Node::Int(-42));
  doc.Set("bool", Node::Bool(false));
  // Written as 3.0, since a bare 3 would come back as an integer and the trees would differ.
  doc.Set("float", Node::Float(3));
  doc.Set("big", Node::Float(1e21));
  // Dividing by zero in floating point gives negative infinity here, which YAML spells -.inf.
  doc.Set("inf", Node::Float(-1.0 / 0.0));
  doc.Set("empty_seq", Node::Sequence());
  doc.Set("empty_map", Node::Mapping());
  doc.Set("kept", Node::Scalar("0777"));  // read from a file: written back as it was
  // Entries come out in the order they were set. Empty collections are written as [] and {},
  // because a key with nothing after it would read as null.
  EXPECT_EQ(MustEmit(doc),
            "\"null\": null\n"
            "int: -42\n"
            "bool: false\n"
            "float: 3.0\n"
            "big: 1.0e+21\n"
            "inf: -.inf\n"
            "empty_seq: []\n"
            "empty_map: {}\n"
            "kept: 0777\n");
  Node back = MustParse(MustEmit(doc));
  EXPECT_EQ(back, doc);
  EXPECT_EQ(*back.Find("float")->AsFloat(), 3.0);
  // The kept spelling is still a number: octal 0777 is 7*64 + 7*8 + 7 = 511.
  EXPECT_EQ(*back.Find("kept")->AsInt(), 511);
  // A default node is null and is written as a document of its own.
  EXPECT_EQ(MustEmit(Node()), "null\n");
}

TEST(YamlEmit, KubectlLayoutWithoutFolding) {
  // Long enough that a writer with a line width would fold it; the expected output has it on a
  // single line.
  std::string ca(3000, 'Q');
  Node cluster = Node::Mapping();
  cluster.Set("certificate-authority-data", Node::Text(ca));
  cluster.Set("server", Node::Text("https://10.0.0.1:6443"));
  Node entry = Node::Mapping();
  entry.Set("cluster", std::move(cluster));
  entry.Set("name", Node::Text("c1"));
  Node exec = Node::Mapping();
  exec.Set("args", Node::Sequence({Node::Text("token"), Node::Text("--type=oidc")}));
  exec.Set("command", Node::Text("/usr/bin/kubectl-kestrel"));
  Node user = Node::Mapping();
  user.Set("exec", std::move(exec));
  Node doc = Node::Mapping();
  doc.Set("apiVersion", Node::Text("v1"));
  // The tree is built from the inside out, and each finished part is moved into its parent, so
  // entry and user must not be used after this.
  doc.Set("clusters", Node::Sequence({std::move(entry)}));
  doc.Set("users", Node::Sequence({Node::Mapping({{"name", Node::Text("u")}, {"user", std::move(user)}})}));
  doc.Set("current-context", Node::Text("c1-u"));
  // A dash stands in the same column as the key that owns the list, and the fields of an item line
  // up two columns further in. The second argument is quoted because it starts with a dash.
  EXPECT_EQ(MustEmit(doc),
            "apiVersion: v1\n"
            "clusters:\n"
            "- cluster:\n"
            "    certificate-authority-data: " +
                ca +
                "\n"
                "    server: https://10.0.0.1:6443\n"
                "  name: c1\n"
                "users:\n"
                "- name: u\n"
                "  user:\n"
                "    exec:\n"
                "      args:\n"
                "      - token\n"
                "      - \"--type=oidc\"\n"
                "      command: /usr/bin/kubectl-kestrel\n"
                "current-context: c1-u\n");
}

TEST(YamlEmit, RejectsTextThatIsNotUtf8) {
  Node doc = Node::Sequence({Node::Text("ok"), Node::Text("bad \xff")});
  Result<std::string> r = Emit(doc);
  // The message shows the offending byte as an escape, so the error itself stays printable.
  EXPECT_THAT(r, FailsWithMessage("yaml: cannot write \"bad \\xff\": not valid UTF-8"));
  Node key = Node::Mapping();
  // Keys go through the same check as values. This byte announces a second one that does not
  // follow, so the key is not valid UTF-8.
  key.Set("\xc3", Node::Null());
  EXPECT_FALSE(Emit(key));
}

// ---------------------------------------------------------------------------------
// Round trips.

constexpr std::string_view kFixture = R"(# a comment
apiVersion: v1
kind: Config
preferences: {}
clusters:
- name: "c1"
  cluster:
    server: 'https://a:6443'
    insecure-skip-tls-verify: yes
    certificate-authority-data: LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCk1JSUM=
    extensions: [ {name: x, extension: {a: 1}} ]
users:
  - name: u1
    user:
      token: "abc: def"
      exec:
        args: [token, '--flag=1', "yes"]
        env:
        - {name: N, value: 017}
        - name: M
          value: |
            multi
              line
contexts: []
current-context: ""
numbers: [0x1F, 1_000, -.inf, 1e3, 18446744073709551615, ~, Off]
folded: >
  one
  two
tagged: !!binary aGVsbG8=
custom: !thing {a: b}
)";

TEST(YamlRoundTrip, ParseEmitParseKeepsTheTree) {
  // The fixture mixes block and flow collections, quoting styles, number forms and tags. What is
  // compared is the tree, so the writer may choose another layout, and the comment at the top need
  // not survive.
  Node first = MustParse(kFixture);
  std::string out = MustEmit(first);
  Node second = MustParse(out);
  EXPECT_EQ(second, first) << out;
  EXPECT_EQ(MustEmit(second), out);  // writing is stable
  // Spot checks that the tree holds what the text says.
  EXPECT_EQ(first.Find("clusters")->items()[0].Find("cluster")->Find("insecure-skip-tls-verify")->type(), Type::kBool);
  // A literal block drops the indentation of its first line and keeps any beyond it, so the second
  // line still has two spaces.
  EXPECT_EQ(first.Find("users")->items()[0].Find("user")->Find("exec")->Find("env")->items()[1].Find("value")->text(),
            "multi\n  line\n");
  // A folded block joins its lines with a space and keeps the last line break.
  EXPECT_EQ(first.Find("folded")->text(), "one two\n");
  EXPECT_EQ(first.Find("custom")->tag(), "!thing");
  // A binary value is not decoded: the node holds the base64 text.
  EXPECT_EQ(first.Find("tagged")->text(), "aGVsbG8=");
}

TEST(YamlRoundTrip, TrickyScalarsKeepTextAndType) {
  // Complete YAML spellings of a value, quotes and block headers included, not the resulting
  // texts. In the |2 row the block is declared two columns deep, so three spaces before "lead"
  // leave one as content, and |+ keeps the empty line at the end.
  const char* sources[] = {
      "plain text",
      "'single ''quoted'''",
      "\"double \\\"quoted\\\" \\u00e9\"",
      "\"\"",
      "''",
      "'yes'",
      "yes",
      "\"123\"",
      "0o17",
      "+12",
      "-.inf",
      ".nan",
      "\"tab\\there\"",
      "\"\\x01\\x7f\"",
      "\"\\u2028\"",
      "\"  spaces  \"",
      "|2\n   lead\n  x\n",
      "|+\n  keep\n\n",
      ">-\n  folded\n  text\n",
      "\"a\\nb\\n\\n\"",
      "\"\\r\\n\"",
      "'# not a comment'",
      "!!str 12",
      "!!int 12",
      "\"\\ufeffbom\"",
      "\"emoji 😀\"",
      "'very long ' ",
      "'x: y'",
      "\"{[,]}\"",
  };
  for (const char* src : sources) {
    SCOPED_TRACE(src);
    Node doc = MustParse(std::string("v: ") + src + "\n");
    // Points into doc, which therefore has to outlive the comparisons.
    const Node* v = doc.Find("v");
    ASSERT_NE(v, nullptr);
    std::string out = MustEmit(doc);
    Node back = MustParse(out);
    ASSERT_NE(back.Find("v"), nullptr) << out;
    // Type and text are compared before the whole tree, so a failure tells which of them was lost.
    // The layout is free to change: a folded source need not be written folded.
    EXPECT_EQ(back.Find("v")->type(), v->type()) << out;
    EXPECT_EQ(back.Find("v")->text(), v->text()) << out;
    EXPECT_EQ(back, doc) << out;
  }
}

// Every document that parses must come back from writing unchanged: mutate a fixture
// byte by byte and check what still parses.
TEST(YamlRoundTrip, MutatedDocumentsNeverCrashAndRoundTrip) {
  const std::string base(kFixture);
  // Mostly characters that mean something to YAML's scanner, plus a NUL and a byte that cannot
  // occur in UTF-8.
  const char replacements[] = {' ', '\n', '\t', ':', '-', '"', '\'', '[', '{', '&', '*', '!', '|', '#', '\0', '\xff'};
  int parsed = 0;
  // Every second position is tried with all 16 replacements, eight documents for each byte of the
  // fixture.
  for (size_t i = 0; i < base.size(); i += 2) {
    for (char r : replacements) {
      // A fresh copy each time, so a document differs from the fixture in one byte at most; none
      // when the replacement equals what was there.
      std::string text = base;
      text[i] = r;
      Result<Node> doc = Parse(text);
      // Failing to parse is a fine outcome here, as long as the error comes from the YAML layer
      // with its usual prefix.
      if (!doc) {
        EXPECT_TRUE(doc.error().Message().starts_with("yaml: ")) << doc.error().Message();
        continue;
      }
      ++parsed;
      Result<std::string> out = Emit(*doc);
      if (!out) {
        // Only text that is not UTF-8 may refuse to be written, and the reader does not
        // hand such text out.
        ADD_FAILURE() << out.error().Message() << "\n" << text;
        continue;
      }
      Result<Node> back = Parse(*out);
      // Checked with ASSERT because the next line reads *back. Our own output must parse, whatever
      // the mutation did to the input.
      ASSERT_TRUE(back) << back.error().Message() << "\n" << *out;
      EXPECT_EQ(*back, *doc) << "input:\n" << text << "\noutput:\n" << *out;
    }
  }
  EXPECT_GT(parsed, 100);  // the loop must exercise the writer, not only the errors
}

// ---------------------------------------------------------------------------------
// Documents, errors, aliases.

TEST(YamlParse, Documents) {
  // Without content, Parse still returns a node, a null one, whether the input is empty, holds a
  // comment or just a document marker.
  EXPECT_TRUE(MustParse("").IsNull());
  EXPECT_TRUE(MustParse("# only a comment\n\n").IsNull());
  EXPECT_TRUE(MustParse("---\n").IsNull());

  // The first document only: a broken later document does not matter.
  Node first = MustParse("a: 1\n---\nb: [\n");
  EXPECT_EQ(*first.Find("a")->AsInt(), 1);
  EXPECT_EQ(first.size(), 1u);

  // The two markers in a row enclose an empty document, which counts as null. The closing ... ends
  // the last document and starts no other.
  Result<std::vector<Node>> all = ParseAll("---\na: 1\n---\n---\n- x\n...\n");
  ASSERT_THAT(all, Succeeds());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_TRUE((*all)[0].IsMapping());
  EXPECT_TRUE((*all)[1].IsNull());
  EXPECT_TRUE((*all)[2].IsSequence());
  // Unlike Parse, which returns null for such input, ParseAll finds no document at all.
  EXPECT_EQ(ParseAll("# nothing\n")->size(), 0u);

  Result<std::vector<Node>> broken = ParseAll("a: 1\n---\nb: [\n");
  EXPECT_THAT(broken, FailsWithMessage("yaml: line 4: did not find expected node content"));

  Result<std::string> out = EmitAll(*all);
  ASSERT_TRUE(out);
  // The first document gets no marker, the later ones do, and a null stands on the marker's own
  // line so that the document is not left blank.
  EXPECT_EQ(*out, "a: 1\n--- null\n---\n- x\n");
  EXPECT_EQ(*ParseAll(*out), *all);
}

TEST(YamlParse, MalformedInputIsAnError) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: any "yaml: " error will do
  } cases[] = {
      {"a: b\nc: d\ne: f: g\n", "yaml: line 3: mapping values are not allowed in this context"},
      {"a: b\n\tc: d\n", "yaml: line 2: found a tab character that violates indentation"},
      {"a: 'open\n", "yaml: line 2: found unexpected end of stream"},
      {"a: [1, 2\n", "yaml: line 2: did not find expected ',' or ']'"},
      {"a: 1\n b: 2\n", "yaml: line 2: mapping values are not allowed in this context"},
      {"x: \xff\n", "yaml: line 1: invalid leading UTF-8 octet"},
      {"a: *nope\n", "yaml: line 1: unknown anchor 'nope' referenced"},
      {"a: &x [1, *x]\n", "yaml: line 1: unknown anchor 'x' referenced"},
      {"? [a]\n: b\n", "yaml: line 1: mapping keys must be scalars"},
      {"a: {b: 1}\n<<: 5\n", "yaml: line 2: map merge requires map or sequence of maps as the value"},
      {"<<: [{a: 1}, 2]\n", "yaml: line 1: map merge requires map or sequence of maps as the value"},
      {std::string(2000, '[') + std::string(2000, ']'), "yaml: line 1: exceeded max depth of 1000"},
      {std::string("a: \0b\n", 6), nullptr},
      {"%YAML 2.0\n---\na\n", nullptr},
      {"%TAG ! !a\n%TAG ! !b\n---\na\n", nullptr},
      {"!<x y> a\n", nullptr},
      {"- a\nb: c\n", nullptr},
      {"{a: 1, b\n", nullptr},
      {"'\\\n", nullptr},
      {"\"\\q\"\n", nullptr},
      {"key: |\n  a\n b\n", nullptr},
      {std::string("\xfe\xff\x00", 3), nullptr},  // half a UTF-16 character
  };
  for (const Case& c : cases) {
    // Shortened because the row with 2000 opening and 2000 closing brackets would flood the
    // output.
    SCOPED_TRACE(c.text.substr(0, 40));
    if (c.error != nullptr) {
      EXPECT_THAT(Parse(c.text), FailsWithMessage(c.error));
    } else {
      EXPECT_THAT(Parse(c.text), FailsWithMessage(StartsWith("yaml: ")));
    }
  }
}

TEST(YamlParse, AliasesAndMergeKeys) {
  Node doc = MustParse(R"(
base: &base {a: 1, b: 2}
other: &other {b: 20, c: 30}
copy: *base
early:
  b: explicit
  <<: [*base, *other]
late:
  <<: *base
  a: override
quoted:
  "<<": *base
)");
  // Parsed without an anchor, yet equal to the copy: an alias turns into an ordinary mapping that
  // keeps no trace of where it came from.
  Node expected_base = MustParse("{a: 1, b: 2}");
  EXPECT_EQ(*doc.Find("copy"), expected_base);
  // Explicit keys win wherever they stand; earlier merged mappings win over later ones.
  EXPECT_EQ(MustEmit(*doc.Find("early")), "b: explicit\na: 1\nc: 30\n");
  // Merged keys follow the explicit ones even where << is written first: a was overridden, so just
  // b is taken from the base.
  EXPECT_EQ(MustEmit(*doc.Find("late")), "a: override\nb: 2\n");
  // Only a plain << merges.
  ASSERT_NE(doc.Find("quoted")->Find("<<"), nullptr);

  // A repeated key keeps its first place and takes the later value.
  EXPECT_EQ(MustEmit(MustParse("a: 1\nb: 2\na: 3\n")), "a: 3\nb: 2\n");
  // Forty keys, k0 to k39, then k7 once more: the size stays 40 and the new value sits at index 7,
  // its first place.
  std::string many;
  for (int i = 0; i < 40; ++i) many += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  many += "k7: again\n";
  Node big = MustParse(many);
  EXPECT_EQ(big.size(), 40u);
  EXPECT_EQ(big.entries()[7].value.text(), "again");
}

TEST(YamlParse, AliasBombIsRefused) {
  // Ten items in a, and each following letter refers ten times to the one before: b stands for 100
  // items, c for 1000, and j for 10 to the power of 10, from a few hundred bytes of input.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char name = 'b'; name <= 'j'; ++name, ++prev) {
    bomb += std::string(1, name) + ": &" + name + " [";
    // prev stays one letter behind name, so each level refers to an anchor that is already
    // complete.
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", " : "") + "*" + prev;
    bomb += "]\n";
  }
  Result<Node> r = Parse(bomb);
  EXPECT_THAT(r, FailsWithMessage("yaml: document contains excessive aliasing"));

  // Few nodes, but a large text inside a collection copied many times.
  std::string wide = "a: &a [" + std::string(1 << 20, 'x') + "]\nb: [";
  // A hundred copies of a text of 1 MiB would take 100 MiB but add only a few hundred nodes, so a
  // limit that counted nodes alone would let it through. The trailing comma is valid in a flow
  // list.
  for (int i = 0; i < 100; ++i) wide += "*a, ";
  wide += "]\n";
  Result<Node> w = Parse(wide);
  EXPECT_THAT(w, FailsWithMessage("yaml: document contains excessive aliasing"));

  // Moderate sharing, as a real configuration might use, is fine.
  std::string shared = "defs: &exec {command: x, args: [a, b, c], env: [{name: A, value: B}]}\nusers:\n";
  // Each copy has ten value nodes, some 20,000 in all, so the limit must leave room for ordinary
  // reuse.
  for (int i = 0; i < 2000; ++i) shared += "- *exec\n";
  Result<Node> ok = Parse(shared);
  ASSERT_THAT(ok, Succeeds());
  EXPECT_EQ(ok->Find("users")->size(), 2000u);
}

// ---------------------------------------------------------------------------------
// Editing.

TEST(YamlEdit, LookupSetRemoveAndCopies) {
  Node doc = MustParse("Name: upper\nname: lower\nServer: s\nlist: [a]\n");
  EXPECT_EQ(doc.FindFold("name")->text(), "lower");  // exact key first
  EXPECT_EQ(doc.FindFold("NAME")->text(), "upper");  // else the first fold match
  EXPECT_EQ(doc.FindFold("server")->text(), "s");
  // Find wants the exact case, unlike FindFold, and returns null when there is no such key.
  EXPECT_EQ(doc.Find("server"), nullptr);
  EXPECT_EQ(doc.FindFold("missing"), nullptr);
  EXPECT_EQ(doc.Find("list")->Find("a"), nullptr);  // not a mapping

  // A full copy, nested list included: the Append below reaches into doc's list and must not show
  // up here.
  Node copy = doc;
  doc.Set("name", Node::Text("changed"));  // in place
  doc.Set("added", Node::Int(1));          // appended
  EXPECT_TRUE(doc.Remove("Server"));
  // Remove tells whether there was something to remove, so the second call returns false.
  EXPECT_FALSE(doc.Remove("Server"));
  // Find returns a pointer into the tree, so this changes doc itself.
  doc.Find("list")->Append(Node::Text("b"));
  EXPECT_EQ(MustEmit(doc), "Name: upper\nname: changed\nlist:\n- a\n- b\nadded: 1\n");
  EXPECT_EQ(MustEmit(copy), "Name: upper\nname: lower\nServer: s\nlist:\n- a\n");  // untouched

  Node fresh;  // null becomes what it is used as
  // Set turns the null node into a mapping and returns the stored value, which Append in turn
  // makes a sequence.
  fresh.Set("a", Node()).Append(Node::Bool(true));
  EXPECT_EQ(MustEmit(fresh), "a:\n- true\n");
  // Only null changes its kind this way. Setting a key on text ends the process with a message, so
  // the statement runs in a child process.
  EXPECT_DEATH(Node::Text("x").Set("a", Node()), "mapping access on a !!str node");
}

// ---------------------------------------------------------------------------------
// JSON bridge.

TEST(YamlJson, ConvertsBothWays) {
  const std::string json_text =
      R"({"kind":"ExecCredential","z":1,"a":{"token":"yes","n":-3,"u":18446744073709551615,"f":1.5,)"
      R"("b":false,"null":null,"list":[1,"2",true,[]],"empty":{},"multi":"a\nb","uni":"é"}})";
  // The ordered type keeps kind, z, a as written; a sorting one would put a first and hide a lost
  // order.
  auto ordered = nlohmann::ordered_json::parse(json_text);
  Node node = FromJSON(ordered);
  std::string out = MustEmit(node);
  // The start shows two things at once: the order of the keys is kept, and the string "yes" is
  // quoted, so it does not come back as true.
  EXPECT_TRUE(out.starts_with("kind: ExecCredential\nz: 1\na:\n  token: \"yes\"\n")) << out;
  Result<nlohmann::ordered_json> back = ToOrderedJSON(MustParse(out));
  ASSERT_THAT(back, Succeeds());
  // Comparing the dumped text, not the values, makes the order of keys count, along with the
  // difference between 1 and "1".
  EXPECT_EQ(back->dump(), ordered.dump());

  // The sorted flavour keeps values; key order is its own.
  Result<nlohmann::json> sorted = ToJSON(MustParse(out));
  ASSERT_TRUE(sorted);
  EXPECT_EQ(*sorted, nlohmann::json::parse(json_text));
  // nlohmann::json sorts its keys while parsing, so a comes first before our code sees the object.
  EXPECT_EQ(MustEmit(FromJSON(nlohmann::json::parse(R"({"b":1,"a":2})"))), "a: 2\nb: 1\n");

  // YAML-only readings become JSON values.
  Result<nlohmann::ordered_json> yaml_only = ToOrderedJSON(MustParse("a: 0x10\nb: Yes\nc: ~\nd: 017\n"));
  ASSERT_TRUE(yaml_only);
  // Values are converted, not copied as spelled: 0x10 is 16, and 017 is octal, 8 + 7 = 15.
  EXPECT_EQ(yaml_only->dump(), R"({"a":16,"b":true,"c":null,"d":15})");

  Result<nlohmann::json> inf = ToJSON(MustParse("a: [.inf]\n"));
  // JSON has no way to write infinity, so the conversion fails as a whole, even for a value deep
  // in a list, and the message gives its line.
  EXPECT_THAT(inf, FailsWithMessage("yaml: line 1: cannot represent !!float `.inf` in JSON"));
}

}  // namespace
}  // namespace platform::yaml
