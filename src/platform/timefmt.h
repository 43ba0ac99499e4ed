// Times written in UTC at whole seconds (a fraction is dropped, rounding down), and
// RFC 3339 times read back.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

enum class UTCLayout {
  kRFC3339,       // "2006-01-02T15:04:05Z"
  kISO8601Basic,  // "20060102T150405Z"
};

std::string FormatUTC(std::chrono::system_clock::time_point t, UTCLayout layout);

// "2006-01-02T15:04:05Z", with an optional fraction (digits past the ninth dropped) and
// the zone as "Z" or "+hh:mm"/"-hh:mm". Fails with "cannot parse %q as an RFC 3339
// time" on anything else, and on times the clock cannot hold (before 1678 or after 2261).
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

}  // namespace platform
