// Times written in UTC at whole seconds (a fraction is dropped, rounding down), times
// written to the nanosecond with their zone's offset, and RFC 3339 times read back.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform {

// A wall-clock instant, the one time type of the program (the system clock counts
// nanoseconds, so a document's time and a clock reading are the same type).
using Time = std::chrono::system_clock::time_point;
// The zero time stands for an instant nobody gave (an expiry a token came without).
inline constexpr Time kZeroTime{};
inline bool IsZero(Time t) { return t == kZeroTime; }

enum class UTCLayout {
  kRFC3339,       // "2006-01-02T15:04:05Z"
  kISO8601Basic,  // "20060102T150405Z"
};

std::string FormatUTC(std::chrono::system_clock::time_point t, UTCLayout layout);

// "2006-01-02T15:04:05.999999999Z07:00": the wall time in the zone `utc_offset` east of
// UTC, a fraction of up to nine digits with its trailing zeros dropped (none when it is
// zero), and the offset as "+hh:mm"/"-hh:mm" (seconds of an offset dropped), or "Z"
// when the offset is zero.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, std::chrono::seconds utc_offset);
// The same in the local time zone (TZ, else the system's), at the offset it has at `t`.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

// "2006-01-02T15:04:05Z", with an optional fraction (digits past the ninth dropped) and
// the zone as "Z" or "+hh:mm"/"-hh:mm". Fails with "cannot parse %q as an RFC 3339
// time" on anything else, and on times the clock cannot hold (before 1678 or after 2261).
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

}  // namespace platform
