#include "testkit/file_size_limit.h"

#include <gtest/gtest.h>

namespace testkit {

ScopedFileSizeLimit::ScopedFileSizeLimit(rlim_t bytes) {
  EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old_), 0);
  // A write past the limit would otherwise end the process with SIGXFSZ.
  previous_ = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_;
  small.rlim_cur = bytes;
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &old_);
  ::signal(SIGXFSZ, previous_);
}

}  // namespace testkit
