#include "platform/filelock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "testkit/matchers.h"
#include "testkit/tempdir.h"

namespace platform::filelock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testkit::FailsWithMessage;
using testkit::Succeeds;

// A child process that takes the lock of `path`, says so through a pipe, and then
// waits to be killed by the test.
pid_t ChildHolding(const std::string& path) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    auto lock = CompanionLock::Acquire(path, 0ms);
    const char ok = lock ? '1' : '0';
    (void)::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = '0';
  (void)::read(ready[0], &ok, 1);
  ::close(ready[0]);
  if (ok != '1') {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

int KillAndReap(pid_t pid, int sig) {
  ::kill(pid, sig);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

TEST(CompanionLock, ALiveHolderIsWaitedForAndADeadOneIsNot) {
  testkit::TempDir dir;
  const std::string kc = dir.Path("kc");
  const pid_t holder = ChildHolding(kc);
  ASSERT_GT(holder, 0);
  EXPECT_THAT(CompanionLock::Acquire(kc, 100ms), FailsWithMessage(HasSubstr(kc + ".lock")));

  // SIGKILL leaves the companion file behind; the next one sees nobody holds it.
  EXPECT_EQ(KillAndReap(holder, SIGKILL), SIGKILL);
  EXPECT_TRUE(fs::exists(kc + ".lock"));
  EXPECT_THAT(CompanionLock::Acquire(kc, 0ms), Succeeds());
  EXPECT_FALSE(fs::exists(kc + ".lock"));
}

TEST(CompanionLock, SignalsThatEndTheProcessRemoveItsLock) {
  testkit::TempDir dir;
  const std::string kc = dir.Path("kc");
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    const pid_t holder = ChildHolding(kc);
    ASSERT_GT(holder, 0);
    EXPECT_EQ(KillAndReap(holder, sig), sig) << "the signal still ends the process";
    EXPECT_FALSE(fs::exists(kc + ".lock")) << sig;
  }
}

TEST(CompanionLock, AForeignLockFileIsHonoured) {
  testkit::TempDir dir;
  const std::string kc = dir.Path("kc");
  // kubectl's own lock: an empty file that nobody holds an advisory lock on.
  dir.Write("kc.lock", "");
  EXPECT_THAT(CompanionLock::Acquire(kc, 100ms), FailsWithMessage(HasSubstr(kc + ".lock")));
  EXPECT_TRUE(fs::exists(kc + ".lock"));
}

TEST(CompanionLock, EveryNameOfAFileSharesOneLock) {
  testkit::TempDir dir;
  fs::create_directories(dir.path() / "real");
  const std::string real = dir.Path("real/config");
  dir.Write("real/config", "");
  fs::create_symlink("real/config", dir.path() / "link");
  fs::create_directory_symlink("real", dir.path() / "dirlink");

  auto held = CompanionLock::Acquire(real);
  ASSERT_THAT(held, Succeeds());
  EXPECT_THAT(CompanionLock::Acquire(dir.Path("link"), 50ms), FailsWithMessage(HasSubstr(real + ".lock")));
  EXPECT_THAT(CompanionLock::Acquire(dir.Path("dirlink/config"), 50ms), FailsWithMessage(HasSubstr(real + ".lock")));
}

TEST(CompanionLock, TakingTheLockRemovesTemporaryFilesAKilledWriterLeft) {
  testkit::TempDir dir;
  const std::string kc = dir.Path("kc");
  dir.Write(".kc.tmp-Ab12Cd", "tokens");
  dir.Write(".kc.tmp-not-ours", "kept");  // not a name ReplaceFile makes
  dir.Write(".other.tmp-Ab12Cd", "kept");
  ASSERT_THAT(CompanionLock::Acquire(kc), Succeeds());
  EXPECT_FALSE(fs::exists(dir.Path(".kc.tmp-Ab12Cd")));
  EXPECT_TRUE(fs::exists(dir.Path(".kc.tmp-not-ours")));
  EXPECT_TRUE(fs::exists(dir.Path(".other.tmp-Ab12Cd")));
}

}  // namespace
}  // namespace platform::filelock
