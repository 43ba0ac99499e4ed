/*
 * Parses address text into one 16-byte form for both families and tests it for loopback. The v4
 * flag records which family was parsed, and IsLoopback chooses its test by it.
 */
#include "platform/net/internal/inet.h"

#include <algorithm>
#include <string>

namespace platform::inet {

std::optional<Address> ParseAddress(std::string_view text) {
  // The system's parser stops at a NUL, which would let "127.0.0.1\0..." pass as loopback.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  Address a;
  std::uint8_t v4[4];
  if (ParseV4(s.c_str(), v4)) {
    a.bytes[10] = a.bytes[11] = 0xff;
    std::copy(std::begin(v4), std::end(v4), a.bytes.begin() + 12);
    a.v4 = true;
    return a;
  }
  std::uint8_t v6[16];
  if (ParseV6(s.c_str(), v6)) {
    std::copy(std::begin(v6), std::end(v6), a.bytes.begin());
    return a;
  }
  return std::nullopt;
}

bool Address::IsLoopback() const {
  if (v4) return bytes[12] == 127;
  static constexpr std::array<std::uint8_t, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kOne;
}

}  // namespace platform::inet
