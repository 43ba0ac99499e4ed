// Times written in UTC at whole seconds (a fraction is dropped, rounding down).
#pragma once

#include <chrono>
#include <string>

namespace platform {

enum class UTCLayout {
  kRFC3339,       // "2006-01-02T15:04:05Z"
  kISO8601Basic,  // "20060102T150405Z"
};

std::string FormatUTC(std::chrono::system_clock::time_point t, UTCLayout layout);

}  // namespace platform
