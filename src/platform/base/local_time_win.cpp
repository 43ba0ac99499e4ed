#include <time.h>

#include <chrono>

#include "platform/base/internal/local_time.h"

namespace platform {

bool LocalTimeAt(std::time_t t, std::tm& local, long& utc_offset) {
  // Read TZ again: the C runtime reads it, or else the system's zone, only once.
  _tzset();
  std::tm got{};
  if (localtime_s(&got, &t) != 0) return false;
  // The offset is how far the wall time runs ahead of UTC: the wall time read as if it
  // were UTC, less the instant. This holds for daylight saving time, which the runtime's
  // own offset variables leave out.
  using namespace std::chrono;
  const sys_days date =
      year{got.tm_year + 1900} / month{static_cast<unsigned>(got.tm_mon + 1)} / day{static_cast<unsigned>(got.tm_mday)};
  const sys_seconds wall = date + hours{got.tm_hour} + minutes{got.tm_min} + seconds{got.tm_sec};
  local = got;
  utc_offset = static_cast<long>(wall.time_since_epoch().count() - static_cast<long long>(t));
  return true;
}

}  // namespace platform
