#include "platform/osfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "testkit/matchers.h"
#include "testkit/tempdir.h"

namespace platform::osfile {
namespace {

using testkit::FailsWith;
using testkit::FailsWithMessage;
using testkit::Succeeds;

TEST(OsFile, ReadStopsAtTheCapForFilesDevicesAndPipes) {
  testkit::TempDir dir;
  const std::string file = dir.Write("config", std::string(100, 'x'));
  ASSERT_THAT(ReadFile(file, 100), Succeeds());
  EXPECT_EQ(ReadFile(file, 100)->size(), 100u);
  EXPECT_THAT(ReadFile(file, 99), FailsWithMessage("read " + file + ": larger than the limit of 99 bytes"));
  // Endless sources are read up to the cap, never whole.
  EXPECT_THAT(ReadFile("/dev/zero", 1 << 20),
              FailsWithMessage("read /dev/zero: larger than the limit of 1048576 bytes"));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The writer learns that the reader is gone from a failed write, not from a signal.
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  std::thread writer([fd = fds[1]] {
    const std::string chunk(4096, 'y');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fd);
  });
  EXPECT_THAT(ReadFile("/proc/self/fd/" + std::to_string(fds[0]), 10000),
              FailsWithMessage(::testing::HasSubstr("larger than the limit of 10000 bytes")));
  ::close(fds[0]);  // the writer's next write fails and it ends
  writer.join();
  ::signal(SIGPIPE, previous);
  EXPECT_THAT(ReadFile(dir.Path("missing"), 10), FailsWith(ErrNotExist));
}

}  // namespace
}  // namespace platform::osfile
