#include "platform/base/unicode.h"

#include <cstddef>

namespace platform::unicode {

namespace {

constexpr char32_t kInvalid = 0xFFFD;

std::size_t LeadLength(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

// Decodes the UTF-8 sequence that exactly fills `s`; anything else is kInvalid.
char32_t Decode(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  if (s.empty() || LeadLength(static_cast<unsigned char>(s[0])) != s.size()) return kInvalid;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if ((b(i) & 0xC0) != 0x80) return kInvalid;
  }
  switch (s.size()) {
    case 1:
      return b(0) < 0x80 ? b(0) : kInvalid;
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Length of the white-space character at the start of `s`, or 0.
std::size_t SpaceAtStart(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t len = LeadLength(static_cast<unsigned char>(s.front()));
  if (len > s.size()) return 0;
  return IsSpace(Decode(s.substr(0, len))) ? len : 0;
}

// Length of the white-space character at the end of `s`, or 0.
std::size_t SpaceAtEnd(std::string_view s) {
  // Every white-space character is at most three bytes long.
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (IsSpace(Decode(s.substr(s.size() - len)))) return len;
  }
  return 0;
}

}  // namespace

bool IsSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view text) {
  while (std::size_t n = SpaceAtStart(text)) text.remove_prefix(n);
  while (std::size_t n = SpaceAtEnd(text)) text.remove_suffix(n);
  return text;
}

bool HasSurroundingSpace(std::string_view text) { return SpaceAtStart(text) != 0 || SpaceAtEnd(text) != 0; }

}  // namespace platform::unicode
