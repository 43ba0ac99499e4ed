// Mode bits, as the POSIX backends of osfile and filelock share them.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/base/osfile.h"

namespace platform::osfile {

// The permission bits a file written for `access` gets (less the umask).
inline mode_t ModeFor(Access access) { return access == Access::kPrivate ? 0600 : 0644; }

// The nine permission bits of `mode` as a directory listing shows a plain file:
// "-rw-r--r--".
inline std::string PermString(mode_t mode) {
  std::string out = "-";
  constexpr char kLetters[] = "rwx";
  for (int bit = 8; bit >= 0; --bit) out += (mode & (1u << bit)) ? kLetters[(8 - bit) % 3] : '-';
  return out;
}

}  // namespace platform::osfile
