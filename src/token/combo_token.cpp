/*
 * Builds the encoded bearer token in memory, with helpers that hold no state and only append to
 * the string passed in. Marshal checks both strings before it encodes anything, then fills the
 * inner message in a buffer of its own, since its length must be written ahead of its bytes in the
 * outer field.
 */
#include "token/combo_token.h"

#include <cstdint>
#include <string_view>

#include "platform/base/format.h"

namespace token {

namespace {

constexpr std::uint8_t kLengthDelimited = 2;

// Seven bits go out per byte, lowest first, with the high bit set on all but the last: 300 becomes
// 0xAC 0x02, and 0 still yields one byte.
void AppendVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void AppendBytesField(std::string& out, std::uint32_t field, std::string_view data) {
  AppendVarint(out, (static_cast<std::uint64_t>(field) << 3) | kLengthDelimited);
  AppendVarint(out, data.size());
  out.append(data);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    std::uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so s[i + k] stays in range when the text
    // ends mid-character.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Smallest code point per sequence length, indexed by len: C0 80 decodes to 0, below 0x80, and
    // is refused as overlong.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

platform::Result<> CheckString(std::string_view field, std::string_view value) {
  if (!ValidUTF8(value)) return platform::Errorf("string field %s contains invalid UTF-8", field);
  return {};
}

}  // namespace

platform::Result<std::string> Marshal(const BearerToken& msg) {
  std::string out;
  if (!msg.oidc_combo_token) return out;
  const OIDCComboToken& combo = *msg.oidc_combo_token;
  if (auto r = CheckString("id_token", combo.id_token); !r) return r.error();
  if (auto r = CheckString("access_token", combo.access_token); !r) return r.error();

  std::string inner;
  if (!combo.id_token.empty()) AppendBytesField(inner, 1, combo.id_token);
  if (!combo.access_token.empty()) AppendBytesField(inner, 2, combo.access_token);
  // With both strings empty this still writes 0x0A 0x00, which differs from the empty result of an
  // unset member.
  AppendBytesField(out, 1, inner);
  return out;
}

}  // namespace token
