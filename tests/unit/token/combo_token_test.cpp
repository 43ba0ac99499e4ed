/*
 * Pins down the protobuf bytes that Marshal produces for a combo token. Combo wraps an ID and an
 * access token and marshals them, and the tests compare the result with strings written out by
 * hand.
 */
#include "token/combo_token.h"

#include <gtest/gtest.h>

namespace token {
namespace {

std::string Combo(const std::string& id, const std::string& access) {
  BearerToken msg;
  msg.oidc_combo_token = OIDCComboToken{id, access};
  auto bytes = Marshal(msg);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

// For "i" and "a", 0x0a opens the outer member, 0x06 counts its bytes, then each string has tag,
// length and text. The lengths are passed to std::string because a zero byte would end the
// literal.
TEST(BearerTokenTest, WireForm) {
  struct Case {
    std::string id, access, want;
  } cases[] = {
      {"i", "a",
       std::string("\x0a\x06\x0a\x01i\x12\x01"
                   "a",
                   8)},
      {"", "", std::string("\x0a\x00", 2)},  // the member is written even when empty
      {"i", "", std::string("\x0a\x03\x0a\x01i", 5)},
      {"", "a",
       std::string("\x0a\x03\x12\x01"
                   "a",
                   5)},
  };
  for (const auto& c : cases) EXPECT_EQ(Combo(c.id, c.access), c.want) << c.id << "/" << c.access;
}

TEST(BearerTokenTest, LongFieldsUseMultiByteLengths) {
  const std::string id(300, 'x');
  const std::string bytes = Combo(id, "");
  // inner: 0x0a, varint 300 (0xac 0x02), 300 bytes = 303 bytes; outer length 303 = 0xaf 0x02
  ASSERT_EQ(bytes.size(), 3u + 303u);
  EXPECT_EQ(bytes.substr(0, 6), std::string("\x0a\xaf\x02\x0a\xac\x02", 6));
}

TEST(BearerTokenTest, RejectsInvalidUTF8) {
  // A byte that never occurs, an overlong NUL, a surrogate and a cut-off sequence.
  for (const std::string bad : {"\xff", "\xc0\x80", "\xed\xa0\x80", "abc\xe2\x82"}) {
    BearerToken msg;
    msg.oidc_combo_token = OIDCComboToken{"ok", bad};
    EXPECT_FALSE(Marshal(msg).has_value());
  }
  BearerToken msg;
  msg.oidc_combo_token = OIDCComboToken{"h\xc3\xa9llo \xf0\x9f\x94\x91", ""};
  EXPECT_TRUE(Marshal(msg).has_value());
}

}  // namespace
}  // namespace token
