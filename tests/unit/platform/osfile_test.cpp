#include "platform/osfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <utility>
#include <vector>

#include "testkit/matchers.h"
#include "testkit/tempdir.h"

namespace platform::osfile {
namespace {

using testkit::FailsWith;
using testkit::FailsWithMessage;
using testkit::Succeeds;

TEST(OsFile, StatModeRemoveAndPermString) {
  testkit::TempDir dir;
  const std::string file = dir.Write("f", "x");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  auto mode = StatMode(file);
  ASSERT_THAT(mode, Succeeds());
  EXPECT_EQ(*mode & 07777, 0640u);
  EXPECT_TRUE(S_ISREG(*mode));
  EXPECT_THAT(Remove(file), Succeeds());
  EXPECT_THAT(StatMode(file), FailsWith(ErrNotExist));
  EXPECT_THAT(StatMode(file), FailsWithMessage("stat " + file + ": no such file or directory"));
  EXPECT_THAT(Remove(file), FailsWith(ErrNotExist));
  EXPECT_THAT(Remove(file), FailsWithMessage("remove " + file + ": no such file or directory"));

  for (const auto& [perm, text] : std::vector<std::pair<mode_t, std::string>>{{0600, "-rw-------"},
                                                                              {0644, "-rw-r--r--"},
                                                                              {0755, "-rwxr-xr-x"},
                                                                              {0, "----------"},
                                                                              {0777, "-rwxrwxrwx"},
                                                                              {0401, "-r-------x"},
                                                                              {S_IFDIR | 04640, "-rw-r-----"}}) {
    EXPECT_EQ(PermString(perm), text) << std::oct << perm;
  }
}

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
