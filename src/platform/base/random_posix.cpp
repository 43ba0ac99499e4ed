/*
 * Fills a string from getrandom, looping because a call may return fewer bytes than asked or be
 * interrupted; n == 0 makes no call.
 */
#include "platform/base/random.h"

#include <sys/random.h>

#include <cerrno>

namespace platform::random {

Result<std::string> Bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t have = 0;
  while (have < n) {
    ssize_t got = ::getrandom(out.data() + have, n - have, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    have += static_cast<std::size_t>(got);
  }
  return out;
}

}  // namespace platform::random
