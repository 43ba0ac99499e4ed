/*
 * Checks the padded standard codec and the unpadded URL one on known text, and that bad input
 * fails, for the standard decoder with the exact byte offset in the message.
 */
#include "platform/base/base64.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/matchers.h"

namespace platform::base64 {
namespace {

using testkit::FailsWithMessage;

TEST(Base64, StdRoundTripsEveryTailLength) {
  // Lengths 0 to 6 pass through each remainder modulo 3, so no padding, one "=" and two all occur.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\x00"}) {
    auto back = StdDecode(StdEncode(s));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(StdEncode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(StdEncode("fo"), "Zm8=");
}

TEST(Base64, StdDecodeRejects) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zm8", "illegal base64 data at input byte 3"},       // missing padding
      {"Zm8=Zm8=", "illegal base64 data at input byte 4"},  // data after padding
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zm9v\n!", "illegal base64 data at input byte 5"},  // offsets count the line breaks
  };
  for (const auto& c : cases) {
    auto r = StdDecode(c.text);
    EXPECT_THAT(r, FailsWithMessage(c.error)) << c.text;
  }
}

TEST(Base64, StdDecodeSkipsLineBreaks) {
  auto r = StdDecode("Zm9v\r\nYmFy\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "foobar");
}

TEST(Base64, RawURL) {
  // The 16 bits split into 62, 63 and, with two zero bits added, 60: "-", "_" and "8", with no "="
  // after them.
  EXPECT_EQ(RawURLEncode("\xfb\xff"), "-_8");
  auto r = RawURLDecode("-_8");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "\xfb\xff");
  // "+" belongs to the standard alphabet only.
  EXPECT_FALSE(RawURLDecode("ab+c"));
  // One character carries 6 bits, too few for a byte.
  EXPECT_FALSE(RawURLDecode("a"));
}

}  // namespace
}  // namespace platform::base64
