/*
 * Writes a time as UTC text by splitting it into a calendar day and the time within that day.
 */
#include "platform/timefmt.h"

#include <cstdio>

namespace platform {

std::string FormatUTC(std::chrono::system_clock::time_point t, UTCLayout layout) {
  using namespace std::chrono;
  // floor rounds toward the past before 1970 too, so half a second before the epoch gives 23:59:59
  // of the previous day.
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  const char* format =
      layout == UTCLayout::kRFC3339 ? "%04d-%02u-%02uT%02ld:%02ld:%02ldZ" : "%04d%02u%02uT%02ld%02ld%02ldZ";
  char buf[64];
  std::snprintf(buf, sizeof buf, format, static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long>(hms.hours().count()),
                static_cast<long>(hms.minutes().count()), static_cast<long>(hms.seconds().count()));
  return buf;
}

}  // namespace platform
