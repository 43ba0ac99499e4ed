/*
 * Exercises library loading on Windows: a kernel32 function is resolved and called, missing names
 * are reported, and a bare library name is looked up without regard to the working directory.
 */
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/base/dynlib.h"
#include "testkit/matchers.h"
#include "testkit/tempdir.h"

namespace platform::dynlib {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using testkit::FailsWithMessage;
using testkit::Succeeds;

TEST(DynlibWindows, ResolvesTypedFunctionsAndNamesWhatIsMissing) {
  Result<Library> lib = Library::Open("kernel32.dll");
  ASSERT_THAT(lib, Succeeds());
  decltype(&::GetCurrentProcessId) pid = nullptr;
  ASSERT_THAT(lib->Resolve("GetCurrentProcessId", pid), Succeeds());
  EXPECT_EQ(pid(), GetCurrentProcessId());
  decltype(&::GetCurrentProcessId) none = nullptr;
  EXPECT_THAT(lib->Resolve("kestrel_no_such_symbol", none),
              FailsWithMessage(StartsWith("kernel32.dll has no symbol kestrel_no_such_symbol: ")));
  EXPECT_EQ(none, nullptr);
  EXPECT_THAT(Library::Open("kestrel-does-not-exist.dll"),
              FailsWithMessage(StartsWith("kestrel-does-not-exist.dll could not be loaded: ")));
}

TEST(DynlibWindows, ALibraryInTheWorkingDirectoryIsNeverLoaded) {
  // A real library, planted under a name the system directory does not have.
  wchar_t system[MAX_PATH];
  // GetSystemDirectoryW returns 0 on failure, which would leave the buffer unusable for the copy
  // below.
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  testkit::TempDir dir;
  fs::copy_file(fs::path(system) / "version.dll", dir.Path("kestrelplanted.dll"));
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  // Both opens run while the working directory holds the planted file; version.dll is the control,
  // showing that system libraries still load from there.
  Result<Library> planted = Library::Open("kestrelplanted.dll");
  Result<Library> system_copy = Library::Open("version.dll");
  // The working directory belongs to the whole process, so it is restored before any check and
  // before the TempDir is destroyed.
  fs::current_path(before);
  EXPECT_THAT(planted, FailsWithMessage(StartsWith("kestrelplanted.dll could not be loaded: ")));
  EXPECT_THAT(system_copy, Succeeds());
}

}  // namespace
}  // namespace platform::dynlib
