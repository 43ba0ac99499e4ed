/*
 * Checks how JSON text is read and written, judged by returned values and error messages. The
 * parsing tests feed in raw text and expect either a value or a failure that gives a byte
 * position, with a separate error once nesting passes kMaxJSONDepth. The writing test compares the
 * whole output, so key order and escapes are fixed to the byte.
 */
#include "platform/yaml/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testkit/matchers.h"

namespace platform {
namespace {

using testkit::FailsWith;
using testkit::FailsWithMessage;
using testkit::Succeeds;

TEST(ParseFirstJSON, ReadsOneValueAndIgnoresWhatFollows) {
  auto v = ParseFirstJSON("{\"a\":1}\n{\"b\":2} trailing junk");
  ASSERT_THAT(v, Succeeds());
  EXPECT_EQ(v->dump(), "{\"a\":1}");
  EXPECT_THAT(ParseFirstJSON(""), FailsWithMessage(::testing::StartsWith("invalid JSON at byte")));
  EXPECT_THAT(ParseFirstJSON("{\"a\":"), FailsWithMessage(::testing::StartsWith("invalid JSON at byte")));
  // This text is unterminated as well as too deep; the depth error must win over the syntax error.
  EXPECT_THAT(ParseFirstJSON(std::string(kMaxJSONDepth + 1, '[')), FailsWith(ErrJSONTooDeep()));
}

TEST(MarshalJSON, CompactInKeyOrderWithWebSafeEscapes) {
  // ordered_json keeps insertion order, so z, a, m come out as set; plain nlohmann::json would
  // sort them.
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["z"] = "<a href=\"x\">&amp;</a>";
  v["a"] = nlohmann::ordered_json::array({"line\xe2\x80\xa8sep\xe2\x80\xa9", "\x01\n\t", "caf\xc3\xa9"});
  v["m"] = "bad \xff byte";
  EXPECT_EQ(MarshalJSON(v),
            "{\"z\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e\","
            "\"a\":[\"line\\u2028sep\\u2029\",\"\\u0001\\n\\t\",\"caf\xc3\xa9\"],"
            "\"m\":\"bad \xef\xbf\xbd byte\"}");
}

std::string Nested(int depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(ParseJSON, NestingIsBoundedBeforeTheLibrarySeesIt) {
  ASSERT_THAT(ParseJSON(Nested(kMaxJSONDepth)), Succeeds());
  EXPECT_THAT(ParseJSON(Nested(kMaxJSONDepth + 1)), FailsWith(ErrJSONTooDeep()));
  EXPECT_THAT(ParseJSON(Nested(kMaxJSONDepth + 1)), FailsWithMessage("JSON nested deeper than 512 levels"));
  // Half a million levels, as a hostile answer would send them: refused, no crash.
  EXPECT_THAT(ParseJSON("{\"id_token\":" + std::string(500000, '[')), FailsWith(ErrJSONTooDeep()));
  // Objects count as well; brackets inside strings do not.
  std::string objects;
  // The <= gives kMaxJSONDepth + 1 objects, one past the limit.
  for (int i = 0; i <= kMaxJSONDepth; ++i) objects += "{\"a\":";
  EXPECT_THAT(ParseJSON(objects + "1" + std::string(kMaxJSONDepth + 1, '}')), FailsWith(ErrJSONTooDeep()));
  // 1000 brackets, an escaped quote and one closing bracket make 1002 characters once unescaped.
  // The escaped quote must not end the string while depth is counted.
  auto text = ParseJSON(R"({"s":")" + std::string(1000, '[') + R"(\"]"})");
  ASSERT_THAT(text, Succeeds());
  EXPECT_EQ((*text)["s"].get<std::string>().size(), 1002u);
}

TEST(ParseJSON, InvalidInputIsNamedWithoutQuotingIt) {
  EXPECT_THAT(ParseJSON(R"({"refresh_token":"r0-secret",})"),
              FailsWithMessage(::testing::AllOf(::testing::StartsWith("invalid JSON at byte "),
                                                ::testing::Not(::testing::HasSubstr("secret")))));
  EXPECT_THAT(ParseJSON(""), FailsWithMessage(::testing::StartsWith("invalid JSON")));
}

}  // namespace
}  // namespace platform
