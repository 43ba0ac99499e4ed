#include "platform/base/filelock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "testkit/matchers.h"
#include "testkit/tempdir.h"

namespace platform::filelock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testkit::FailsWithMessage;
using testkit::Succeeds;

TEST(CompanionLock, AForeignLockFileIsHonoured) {
  testkit::TempDir dir;
  const std::string kc = dir.Path("kc");
  // kubectl's own lock: an empty file that nobody holds an advisory lock on.
  dir.Write("kc.lock", "");
  EXPECT_THAT(CompanionLock::Acquire(kc, 100ms), FailsWithMessage(HasSubstr(*RealPath(kc) + ".lock")));
  EXPECT_TRUE(fs::exists(kc + ".lock"));
}

TEST(CompanionLock, TakingTheLockRemovesTemporaryFilesAKilledWriterLeft) {
  testkit::TempDir dir;
  const std::string kc = dir.Path("kc");
  dir.Write(".kc.tmp-Ab12Cd", "tokens");
  dir.Write(".kc.tmp-not-ours", "kept");  // not a name Replace makes
  dir.Write(".other.tmp-Ab12Cd", "kept");
  ASSERT_THAT(CompanionLock::Acquire(kc), Succeeds());
  EXPECT_FALSE(fs::exists(dir.Path(".kc.tmp-Ab12Cd")));
  EXPECT_TRUE(fs::exists(dir.Path(".kc.tmp-not-ours")));
  EXPECT_TRUE(fs::exists(dir.Path(".other.tmp-Ab12Cd")));
}

TEST(AdvisoryLock, ReleasedByUnlockOrByItsEnd) {
  testkit::TempDir dir;
  const std::string path = dir.Path("store.lock");
  {
    auto held = AdvisoryLock::TryLock(path, AdvisoryLock::Mode::kExclusive);
    ASSERT_THAT(held, Succeeds());
    ASSERT_TRUE(held->has_value());
    // Another open file of the same process conflicts as another process would.
    EXPECT_FALSE(AdvisoryLock::TryLock(path, AdvisoryLock::Mode::kShared)->has_value());
    EXPECT_THAT((*held)->Unlock(), Succeeds());
    EXPECT_THAT((*held)->Unlock(), Succeeds());  // a second release does nothing
    auto again = AdvisoryLock::TryLock(path, AdvisoryLock::Mode::kExclusive);
    ASSERT_TRUE(again && again->has_value());
  }
  EXPECT_TRUE(AdvisoryLock::TryLock(path, AdvisoryLock::Mode::kExclusive)->has_value());
  EXPECT_THAT(AdvisoryLock::TryLock(dir.Path("missing/store.lock"), AdvisoryLock::Mode::kShared),
              FailsWithMessage("open " + dir.Path("missing/store.lock") + ": no such file or directory"));
}

TEST(Replace, AbandonedTemporaryFilesGoOnRequest) {
  testkit::TempDir dir;
  dir.Write(".store.json.tmp-Ab12Cd", "half");
  dir.Write(".store.json.tmp-longer-name", "kept");
  RemoveAbandonedTemps(dir.Path("store.json"));
  EXPECT_FALSE(fs::exists(dir.Path(".store.json.tmp-Ab12Cd")));
  EXPECT_TRUE(fs::exists(dir.Path(".store.json.tmp-longer-name")));
}

// Readers see the old content or the new one, never a part; what is replaced is private
// whatever it was, and a directory in the file's place is refused.
TEST(Replace, ReplacesWholeAndPrivate) {
  testkit::TempDir dir;
  const std::string file = dir.Write("sub dir/kubeconfig", "old");
  ASSERT_THAT(Replace(file, std::string(100000, 'n')), Succeeds());
  EXPECT_EQ(dir.Read("sub dir/kubeconfig"), std::string(100000, 'n'));
  auto info = osfile::Lstat(file);
  ASSERT_THAT(info, Succeeds());
  EXPECT_THAT(osfile::CheckPrivateFile(file, *info), Succeeds());
  // Missing directories are made on the way.
  ASSERT_THAT(Replace(dir.Path("new/deeper/config"), "x"), Succeeds());
  EXPECT_EQ(dir.Read("new/deeper/config"), "x");

  fs::create_directories(dir.path() / "target" / "inside");
  EXPECT_THAT(Replace(dir.Path("target"), "data"), FailsWithMessage(dir.Path("target") + " is not a regular file"));
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

// Readers of the file meanwhile see the old content or the new, whole, never a part or
// nothing. (On Windows a reader that has the file open at the moment of the rename can
// hold a writer off: then the write fails as a rename, and the file stays whole.)
TEST(Replace, ReadersSeeWholeFiles) {
  testkit::TempDir dir;
  const std::string file = dir.Path("kubeconfig");
  ASSERT_THAT(Replace(file, std::string(100000, 'a')), Succeeds());
  std::atomic<bool> done{false};
  int reads = 0, torn = 0, written = 0, other_failures = 0;
  std::thread reader([&] {
    while (!done || reads == 0) {
      auto text = osfile::ReadFile(file, 1 << 20);
      ++reads;
      if (!text || *text != std::string(100000, text->empty() ? 'a' : text->front())) ++torn;
    }
  });
  for (int i = 0; i < 20; ++i) {
    auto replaced = Replace(file, std::string(100000, i % 2 ? 'a' : 'b'));
    if (replaced) {
      ++written;
    } else if (!Is(replaced.error(), ErrRenameFailed())) {
      ++other_failures;
    }
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_GT(written, 0);
  EXPECT_EQ(other_failures, 0);
  ASSERT_THAT(Replace(file, std::string(100000, 'c')), Succeeds());
  EXPECT_EQ(dir.Read("kubeconfig"), std::string(100000, 'c'));
}

TEST(MkdirPrivate, MakesEveryMissingDirectoryBelowTheRoot) {
  testkit::TempDir dir;
  const std::string root = dir.path().string();
  ASSERT_THAT(MkdirPrivate(root + "/.kube/cache/kestrel", root), Succeeds());
  EXPECT_TRUE(fs::is_directory(root + "/.kube/cache/kestrel"));
  EXPECT_THAT(CheckOwnDir(root + "/.kube/cache"), Succeeds());
  EXPECT_THAT(MkdirPrivate(root + "/.kube/cache/kestrel", root), Succeeds());  // once there, checked again
  EXPECT_THAT(MkdirPrivate("/elsewhere/x", root), FailsWithMessage("/elsewhere/x is not below " + root));
  const std::string file = dir.Write("file", "");
  EXPECT_THAT(CheckOwnDir(file), FailsWithMessage(file + " is not a directory"));
}

}  // namespace
}  // namespace platform::filelock
