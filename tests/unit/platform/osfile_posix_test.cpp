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

using testkit::FailsWithMessage;
using testkit::Succeeds;

// The mode bits decide what is private, and messages show them as a listing does.
TEST(OsFile, PermissionsAreTheModeBits) {
  testkit::TempDir dir;
  const std::string file = dir.Write("f", "x");
  struct Case {
    mode_t mode;
    const char* text;
    bool owner_only;
  } cases[] = {{0600, "-rw-------", true},  {0644, "-rw-r--r--", false}, {0755, "-rwxr-xr-x", false},
               {0, "----------", false},    {0777, "-rwxrwxrwx", false}, {0401, "-r-------x", false},
               {04600, "-rw-------", true}, {0400, "-r--------", false}};
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    auto info = Lstat(file);
    ASSERT_THAT(info, Succeeds());
    EXPECT_EQ(info->permissions, c.text) << std::oct << c.mode;
    EXPECT_EQ(info->owner_only, c.owner_only) << std::oct << c.mode;
    EXPECT_EQ(info->owner, "uid " + std::to_string(::geteuid()));
    if (!c.owner_only) {
      EXPECT_THAT(CheckPrivateFile(file, *info), FailsWithMessage(file + " may be read by others (" + c.text + ")"));
    }
  }
  EXPECT_THAT(Stat(dir.path().string()), Succeeds());
  EXPECT_EQ(Stat(dir.path().string())->kind, FileInfo::Kind::kDirectory);
}

// What WriteFile creates has the access asked for (less the umask); a file that exists
// keeps its own permissions.
TEST(OsFile, WriteFileCreatesWithTheAccessAsked) {
  testkit::TempDir dir;
  const mode_t previous = ::umask(022);
  EXPECT_THAT(WriteFile(dir.Path("private"), "a", Access::kPrivate), Succeeds());
  EXPECT_THAT(WriteFile(dir.Path("shared"), "b", Access::kShared), Succeeds());
  ::umask(previous);
  EXPECT_EQ(Lstat(dir.Path("private"))->permissions, "-rw-------");
  EXPECT_EQ(Lstat(dir.Path("shared"))->permissions, "-rw-r--r--");
  EXPECT_THAT(WriteFile(dir.Path("shared"), "c", Access::kPrivate), Succeeds());
  EXPECT_EQ(Lstat(dir.Path("shared"))->permissions, "-rw-r--r--");
  EXPECT_EQ(dir.Read("shared"), "c");
}

TEST(OsFile, ReadStopsAtTheCapForDevicesAndPipes) {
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
}

}  // namespace
}  // namespace platform::osfile
