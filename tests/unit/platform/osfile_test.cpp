#include "platform/base/osfile.h"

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

// The kernel's rule for links in sticky directories that everyone may write: one is
// followed only when it is this user's or the directory owner's.
TEST(OsFile, LinksInSharedDirectoriesAreFollowedByTheKernelsRule) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  testkit::TempDir dir;
  const std::string shared = dir.Path("tmp"), target = dir.Write("target", "data");
  ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::symlink(target.c_str(), (shared + "/mine").c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), (shared + "/theirs").c_str()), 0);
  ASSERT_EQ(::lchown((shared + "/theirs").c_str(), 65534, 65534), 0);
  auto mine = ResolveLinks(shared + "/mine");
  ASSERT_THAT(mine, Succeeds());
  EXPECT_EQ(*mine, target);
  EXPECT_THAT(ReadRegularFile(shared + "/theirs", 100),
              FailsWithMessage("refusing to follow " + shared +
                               "/theirs: a link another user (uid 65534) made in the "
                               "shared directory " +
                               shared));
  // Owned by the directory's owner, it is followed; outside a sticky directory, always.
  ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
  EXPECT_THAT(ReadRegularFile(shared + "/theirs", 100), Succeeds());
  ASSERT_EQ(::chown(shared.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  EXPECT_THAT(ReadRegularFile(shared + "/theirs", 100), Succeeds());
}

TEST(OsFile, ReadRegularFileNeverWaitsOnAFIFO) {
  testkit::TempDir dir;
  const std::string fifo = dir.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THAT(ReadRegularFile(fifo, 100), FailsWithMessage(fifo + " is not a regular file"));
  EXPECT_THAT(ReadRegularFile(dir.path().string(), 100),
              FailsWithMessage(dir.path().string() + " is not a regular file"));
  auto read = ReadFileNoFollow(dir.Write("mine", "data"), 100);
  ASSERT_THAT(read, Succeeds());
  EXPECT_EQ(read->data, "data");
  EXPECT_TRUE(read->info.IsRegular() && read->info.Mine());
}

}  // namespace
}  // namespace platform::osfile
