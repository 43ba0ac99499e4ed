#include "platform/base/filelock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "testkit/child.h"
#include "testkit/matchers.h"
#include "testkit/tempdir.h"

namespace platform::filelock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::FailsWith;
using testkit::FailsWithMessage;
using testkit::KillAndReap;
using testkit::Succeeds;

// A child process that holds the lock of `path` until it is killed.
pid_t ChildHolding(const std::string& path) {
  return testkit::ChildHolding([&path] { return (new auto(CompanionLock::Acquire(path, 0ms)))->has_value(); });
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

// A child process that holds `mode` on `path` until it is killed; -1 when it could not
// take the lock.
pid_t ChildHoldingAdvisory(const std::string& path, AdvisoryLock::Mode mode) {
  return testkit::ChildHolding([&] {
    auto* lock = new auto(AdvisoryLock::TryLock(path, mode));
    return *lock && **lock;
  });
}

TEST(AdvisoryLock, SharedLocksMeetExclusiveOnesFailAtOnce) {
  using Mode = AdvisoryLock::Mode;
  testkit::TempDir dir;
  const std::string path = dir.Path("store.lock");
  struct Case {
    Mode held, wanted;
    bool acquired;
  } cases[] = {{Mode::kShared, Mode::kShared, true},
               {Mode::kShared, Mode::kExclusive, false},
               {Mode::kExclusive, Mode::kShared, false},
               {Mode::kExclusive, Mode::kExclusive, false}};
  for (const Case& c : cases) {
    const pid_t holder = ChildHoldingAdvisory(path, c.held);
    ASSERT_GT(holder, 0);
    auto lock = AdvisoryLock::TryLock(path, c.wanted);
    ASSERT_THAT(lock, Succeeds());
    EXPECT_EQ(lock->has_value(), c.acquired);
    if (*lock) {
      EXPECT_THAT((*lock)->Unlock(), Succeeds());
    }
    KillAndReap(holder, SIGKILL);
    // The holder's end releases its lock; the file stays for the next locker.
    auto after = AdvisoryLock::TryLock(path, Mode::kExclusive);
    ASSERT_THAT(after, Succeeds());
    EXPECT_TRUE(after->has_value());
  }
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// A lock file that looks like one of ours but that this user cannot remove (another
// user's, in a sticky directory) is waited for like a held one, not spun on.
TEST(CompanionLock, AForeignLookalikeIsWaitedForNotSpunOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  testkit::TempDir dir;
  const std::string shared = dir.Path("tmp");
  ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string planted = shared + "/kubeconfig.lock";
  {
    std::FILE* f = std::fopen(planted.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("kubectl-kestrel lock\n", f);
    std::fclose(f);
  }
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto lock = CompanionLock::Acquire(shared + "/kubeconfig", std::chrono::milliseconds(300));
    ::_exit(lock ? 1 : 0);
  }
  int status = -1;
  for (int i = 0; i < 100 && ::waitpid(child, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!WIFEXITED(status)) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the locker did not give up within 5 s";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the locker took the lock of a file it could not remove";
  EXPECT_TRUE(fs::exists(planted));
}

TEST(Replace, TheNewFileHasTheGivenModeWhateverTheOldHad) {
  testkit::TempDir dir;
  const std::string shared = dir.Write("shared", "old");
  ASSERT_EQ(::chmod(shared.c_str(), 0666), 0);
  ASSERT_THAT(Replace(shared, "new", osfile::Access::kPrivate), Succeeds());
  EXPECT_EQ(dir.Read("shared"), "new");
  struct stat st;
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const mode_t previous = ::umask(077);  // the mode is set, not left to the umask
  ASSERT_THAT(Replace(shared, "newer", osfile::Access::kShared), Succeeds());
  ::umask(previous);
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(Replace, OnlyThisUsersRegularFilesAreReplaced) {
  testkit::TempDir dir;
  // A directory or a FIFO in the target's place is refused before anything is written.
  fs::create_directories(dir.path() / "target" / "inside");
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  for (const std::string name : {"target", "fifo"}) {
    EXPECT_THAT(Replace(dir.Path(name), "data"), FailsWithMessage(dir.Path(name) + " is not a regular file"));
  }
  // No directory to put the temporary file in: not a rename failure.
  dir.Write("file", "");
  auto written = Replace(dir.Path("file/target"), "data");
  EXPECT_THAT(written, ::testing::Not(Succeeds()));
  EXPECT_FALSE(Is(written.error(), ErrRenameFailed()));
  // With kReplace a link is replaced by the file, its target left alone.
  const std::string elsewhere = dir.Write("elsewhere", "untouched");
  fs::create_symlink(elsewhere, dir.Path("link"));
  ASSERT_THAT(Replace(dir.Path("link"), "data", osfile::Access::kPrivate, Links::kReplace), Succeeds());
  EXPECT_FALSE(fs::is_symlink(dir.Path("link")));
  EXPECT_EQ(dir.Read("link"), "data");
  EXPECT_EQ(dir.Read("elsewhere"), "untouched");
  // None of these leaves a temporary file behind.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().find(".tmp-") != std::string::npos) << entry.path();
  }
}

// A private directory deep in a home that a group may write: every directory on the way
// below the home must be the person's and closed to others, or another user who made one
// of them could swap what we write there.
TEST(MkdirPrivate, EveryDirectoryOnTheWayIsThePersonsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  struct Case {
    const char* name;
    std::function<void(const fs::path& home)> plant;
    const char* error;  // empty: made, private
  } cases[] = {
      {"nothing there yet", [](const fs::path&) {}, ""},
      {"a .kube another user made",
       [](const fs::path& home) {
         fs::create_directory(home / ".kube");
         ASSERT_EQ(::chown((home / ".kube").c_str(), 65534, 65534), 0);
       },
       "/.kube belongs to another user (uid 65534)"},
      {"a cache link another user made",
       [](const fs::path& home) {
         fs::create_directories(home / "theirs");
         ASSERT_EQ(::chown((home / "theirs").c_str(), 65534, 65534), 0);
         fs::create_directory(home / ".kube");
         fs::create_directory_symlink(home / "theirs", home / ".kube/cache");
         ASSERT_EQ(::lchown((home / ".kube/cache").c_str(), 65534, 65534), 0);
       },
       "refusing to follow "},
      {"a .kube the group may write",
       [](const fs::path& home) {
         fs::create_directory(home / ".kube");
         fs::permissions(home / ".kube", fs::perms(0775));
       },
       "/.kube may be written by other users (-rwxrwxr-x)"},
      {"the person's own link to a dotfiles folder",
       [](const fs::path& home) {
         fs::create_directories(home / "dotfiles/kube");
         fs::create_directory_symlink(home / "dotfiles/kube", home / ".kube");
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir home;
    fs::permissions(home.path(), fs::perms(0770));  // a home the group may write
    c.plant(home.path());
    const std::string dir = home.Path(".kube/cache/kestrel/sessions");
    auto made = MkdirPrivate(dir, home.path().string());
    if (*c.error == '\0') {
      ASSERT_THAT(made, Succeeds());
      struct stat st;
      ASSERT_EQ(::stat(dir.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    } else {
      EXPECT_THAT(made, FailsWithMessage(HasSubstr(c.error)));
      EXPECT_FALSE(fs::exists(home.path() / "theirs/kestrel")) << "nothing was made in the other user's directory";
    }
  }
}

}  // namespace
}  // namespace platform::filelock
