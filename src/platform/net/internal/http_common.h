// What the HTTP client's files share (http*.cpp).
// Only platform code includes this.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/strings.h"

namespace platform::http {

// Space and tab around a field, and at its end also the CR LF that ends its line.
inline std::string_view TrimFieldSpace(std::string_view s) { return TrimRight(TrimLeft(s, " \t"), " \t\r\n"); }

// A header field name or method: one or more token characters.
bool IsToken(std::string_view s);

// A header value may not end a line early: CR, LF and NUL would let a caller's value
// add fields or requests of its own.
bool IsSafeHeaderValue(std::string_view s);

// The port a URL of this scheme means when it names none: "443" for https, "1080"
// for socks5 and socks5h, else "80".
std::string DefaultPort(std::string_view scheme);

}  // namespace platform::http
