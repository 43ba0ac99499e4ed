// IP addresses in text, read by the system's own parser (inet_pton) so that what counts
// as an address here is what the system's resolver would take as one. Only platform
// code includes this.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::inet {

struct Address {
  std::array<std::uint8_t, 16> bytes{};  // an IPv4 address as ::ffff:a.b.c.d
  bool v4 = false;                       // written in IPv4's dotted form

  // 127.0.0.0/8 when written as IPv4, else ::1.
  bool IsLoopback() const;
};

std::optional<Address> ParseAddress(std::string_view text);

// The system's parser for each family, on NUL-terminated text (inet_posix.cpp,
// inet_win.cpp).
bool ParseV4(const char* text, std::uint8_t (&out)[4]);
bool ParseV6(const char* text, std::uint8_t (&out)[16]);

}  // namespace platform::inet
