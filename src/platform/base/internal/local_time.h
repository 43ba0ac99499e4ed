// The local wall time of an instant and its zone's offset from UTC, the one part of
// writing local times that each system answers its own way.
#pragma once

#include <ctime>

namespace platform {

// The wall time at `t` in the local zone (TZ, read again on every call, else the
// system's) and that zone's offset east of UTC at `t`, in seconds. False when the
// system cannot tell (a time outside its calendar); `local` and `utc_offset` are then
// left as they were.
bool LocalTimeAt(std::time_t t, std::tm& local, long& utc_offset);

}  // namespace platform
