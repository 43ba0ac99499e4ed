#include <time.h>

#include "platform/base/internal/local_time.h"

namespace platform {

bool LocalTimeAt(std::time_t t, std::tm& local, long& utc_offset) {
  // Read TZ again: localtime_r alone may keep the zone of an earlier call.
  ::tzset();
  std::tm got{};
  if (::localtime_r(&t, &got) == nullptr) return false;
  local = got;
  utc_offset = got.tm_gmtoff;
  return true;
}

}  // namespace platform
