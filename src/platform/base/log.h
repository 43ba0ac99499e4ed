// The standard logger: progress lines and background diagnostics on standard error,
// each prefixed with the local date and time ("2006/01/02 15:04:05 ").
#pragma once

#include <string>
#include <string_view>

#include "platform/base/format.h"

namespace platform::log {

// Writes one line (a newline is added unless the text ends with one) in one write.
void Print(std::string_view text);

template <typename... A>
void Printf(std::string_view format, const A&... args) {
  Print(Sprintf(format, args...));
}

// The prefix for the current local time.
std::string Prefix();

}  // namespace platform::log
