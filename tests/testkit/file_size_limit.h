// A cap on the size of files this process writes, for one scope: writes beyond it fail
// (EFBIG) as they would on a full disk, where the disk of a test cannot be filled.
// Unlike taking write permission away, it holds for root as well. POSIX only: Windows
// has no such limit.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace testkit {

class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes);
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
  ~ScopedFileSizeLimit();

 private:
  rlimit old_{};
  void (*previous_)(int) = SIG_DFL;
};

}  // namespace testkit
