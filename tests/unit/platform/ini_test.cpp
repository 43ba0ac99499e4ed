/*
 * Pins down how INI text in the style of shared config files is parsed: one test looks up sections
 * and keys in a sample of accepted shapes, the other expects an exact message, with a line number
 * counted from 1, for each refused text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/ini.h"
#include "testkit/matchers.h"

namespace platform::ini {
namespace {

using testkit::FailsWithMessage;
using testkit::Succeeds;

TEST(IniTest, SharedConfigShapes) {
  Result<File> f = Parse(
      "# leading comment\r\n"
      "[default]\r\n"
      "Region = us-west-2\r\n"
      "\n"
      "[ profile dev ]\n"
      "  ; indented comment\n"
      "aws_access_key_id=AKID\n"
      "aws_secret_access_key : s3cr=t\n"
      "s3 =\n"
      "  max_concurrent_requests = 10\n"
      "  addressing_style = path\n"
      "role_arn = arn:aws:iam::1:role/r\n"
      "[default]\n"
      "output = json\n");
  ASSERT_THAT(f, Succeeds());
  const Section* def = f->Find("default");
  ASSERT_NE(def, nullptr);
  // Keys fold to lower case; a repeated section merges into the first.
  EXPECT_EQ(*def, (Section{{"region", "us-west-2"}, {"output", "json"}}));
  // Blanks just inside the brackets are trimmed, while those within the name count, so two spaces
  // do not find it.
  const Section* dev = f->Find("profile dev");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->at("aws_access_key_id"), "AKID");
  EXPECT_EQ(dev->at("aws_secret_access_key"), "s3cr=t");  // only the first separator splits
  // An empty value followed by indented lines collects them, each trimmed and put after a newline,
  // hence the leading one.
  EXPECT_EQ(dev->at("s3"), "\nmax_concurrent_requests = 10\naddressing_style = path");
  EXPECT_EQ(dev->at("role_arn"), "arn:aws:iam::1:role/r");  // nested lines do not swallow the next key
  EXPECT_EQ(f->Find("profile  dev"), nullptr);
}

TEST(IniTest, Errors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"key = v\n", "line 1: key outside of any section"},
      {"[a]\n[b\n", "line 2: malformed section header"},
      {"[a]\njust words\n", "line 2: expected key = value"},
      {"[a]\n= v\n", "line 2: expected key = value"},
  };
  for (const auto& c : cases) {
    Result<File> f = Parse(c.text);
    EXPECT_THAT(f, FailsWithMessage(c.want)) << c.text;
  }
}

}  // namespace
}  // namespace platform::ini
