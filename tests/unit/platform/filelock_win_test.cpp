#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "platform/base/filelock.h"
#include "platform/base/osfile.h"
#include "testkit/matchers.h"
#include "testkit/tempdir.h"
#include "unit/platform/win_security.h"

namespace platform::filelock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::Succeeds;
using testwin::DaclProtected;
using testwin::UnderWine;
using testwin::Utf8;

// The lock is held on the file itself (a second handle cannot take it), yet the marker
// stays readable to whoever checks whether the holder is gone; the file goes with the
// holder's handle.
TEST(CompanionLockWin, HeldByTheOpenFileAndGoneWithIt) {
  testkit::TempDir dir;
  const fs::path kc = dir.path() / L"k\u00fcbe config";
  const fs::path lock = fs::path(kc).concat(L".lock");
  {
    auto held = CompanionLock::Acquire(Utf8(kc), 0ms);
    ASSERT_THAT(held, Succeeds());
    // Read as kubectl would not: a file that goes when its handle closes opens only for
    // those who share its deletion, as osfile's reads do.
    EXPECT_EQ(osfile::ReadFile(Utf8(lock), 100).value_or(""), "kubectl-kestrel lock\n");
    EXPECT_TRUE(DaclProtected(lock) || UnderWine());
    HANDLE other = CreateFileW(lock.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    OVERLAPPED whole{};
    EXPECT_FALSE(LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole));
    // kubectl's own way in, CREATE_NEW, is refused while the lock is there.
    EXPECT_EQ(CreateFileW(lock.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
    CloseHandle(other);
  }
  EXPECT_FALSE(fs::exists(lock));
}

// One of ours that nobody holds (its holder's system went down) is taken over at once.
TEST(CompanionLockWin, AMarkedLockNobodyHoldsIsRemoved) {
  testkit::TempDir dir;
  const fs::path kc = dir.path() / "kc";
  testkit::WriteFile(fs::path(kc).concat(".lock"), "kubectl-kestrel lock\n");
  EXPECT_THAT(CompanionLock::Acquire(Utf8(kc), 0ms), Succeeds());
}

// An advisory lock covers no byte of the file: holding it, the file reads as before.
TEST(AdvisoryLockWin, TheLockedFileStaysReadable) {
  testkit::TempDir dir;
  const std::string path = dir.Write("store.lock", "content");
  auto held = AdvisoryLock::TryLock(path, AdvisoryLock::Mode::kExclusive);
  ASSERT_THAT(held, Succeeds());
  ASSERT_TRUE(held->has_value());
  EXPECT_EQ(osfile::ReadFile(path, 100).value_or(""), "content");
}

// A private replacement carries its own owner-only DACL into place; a shared one takes
// what its folder passes on.
TEST(ReplaceWin, TheNewFilesSecurityFollowsTheAccess) {
  testkit::TempDir dir;
  const fs::path file = dir.path() / L"\u00e4 dir" / L"config";
  ASSERT_THAT(Replace(Utf8(file), "private"), Succeeds());
  EXPECT_THAT(osfile::CheckPrivateFile(Utf8(file), *osfile::Lstat(Utf8(file))), Succeeds());
  EXPECT_TRUE(DaclProtected(file) || UnderWine());
  ASSERT_THAT(Replace(Utf8(file), "shared", osfile::Access::kShared), Succeeds());
  EXPECT_FALSE(DaclProtected(file));
  EXPECT_EQ(testkit::ReadFile(file), "shared");
}

}  // namespace
}  // namespace platform::filelock
