// What the HTTP client's files share (http.cpp, http_proxy.cpp, http_trust.cpp).
// Only platform code includes this.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/strings.h"

namespace platform::http {

// Space and tab around a field, and at its end also the CR LF that ends its line.
inline std::string_view TrimFieldSpace(std::string_view s) { return TrimRight(TrimLeft(s, " \t"), " \t\r\n"); }

// The port a URL of this scheme means when it names none: "443" for https, "1080"
// for socks5 and socks5h, else "80".
std::string DefaultPort(std::string_view scheme);

}  // namespace platform::http
