// What tests do to files that each system does its own way: let other users in, ask
// whether a file is its owner's alone, plant a FIFO or a link.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace testkit {

// Lets every other user read the file (0644 from 0600; on Windows an entry for
// Everyone in its DACL).
void LetOthersRead(const std::string& path);
// Lets every other user write in the directory (0777; on Windows an entry for Everyone
// that grants full control).
void LetOthersWrite(const std::string& dir);
// Succeeds when the file or directory is this user's and nobody else may use it: mode
// 0600 for a file and 0700 for a directory, or on Windows a DACL that lets in no one but
// its owner, who is this process's user.
::testing::AssertionResult OwnerOnly(const std::string& path);

// The file-creation mask for one scope, so that the modes of what the code under test
// creates do not depend on the runner's. Windows has none: there it changes nothing.
class ScopedUmask {
 public:
  explicit ScopedUmask(unsigned mask);
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask();

 private:
  unsigned old_ = 0;
};

// Makes a FIFO at `path` and returns true; false on Windows, whose file systems hold
// none. A FIFO that cannot be made fails the test.
bool MakeFIFO(const std::string& path);
// A symbolic link at `link` to `target`; one that cannot be made fails the test.
void MakeSymlink(const std::string& target, const std::string& link);

// The path (UTF-8) of the program that runs these tests, asked of the system itself: the
// product's own answer (platform::executable) is what some tests check against it.
std::string ThisProgram();

namespace detail {
// A new directory of its own under `parent`, named "kestrel-test-" and six characters
// no other has; fails the test and returns "" when none can be made.
std::filesystem::path MakeTempDir(const std::filesystem::path& parent);
}  // namespace detail

}  // namespace testkit
