#include "platform/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testkit/matchers.h"

namespace platform {
namespace {

using testkit::FailsWith;
using testkit::FailsWithMessage;
using testkit::Succeeds;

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
  for (int i = 0; i <= kMaxJSONDepth; ++i) objects += "{\"a\":";
  EXPECT_THAT(ParseJSON(objects + "1" + std::string(kMaxJSONDepth + 1, '}')), FailsWith(ErrJSONTooDeep()));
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
