/*
 * Widens and checks POSIX permission bits and makes the FIFOs, links and temporary directories
 * that tests need. Both LetOthers functions go through AddMode, and OwnerOnly is the check that a
 * path widened that way no longer passes. Failed system calls in AddMode, MakeFIFO and MakeTempDir
 * are recorded as test failures, not thrown.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testkit/files.h"

namespace testkit {

namespace {

void AddMode(const std::string& path, mode_t bits) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Bits are only added: a file at 0600 given 0044 ends at 0644.
  ASSERT_EQ(::chmod(path.c_str(), (st.st_mode & 07777) | bits), 0) << path;
}

}  // namespace

void LetOthersRead(const std::string& path) { AddMode(path, 0044); }

void LetOthersWrite(const std::string& dir) { AddMode(dir, 0077); }

::testing::AssertionResult OwnerOnly(const std::string& path) {
  struct stat st {};
  // lstat judges a symbolic link itself, not the file it points to.
  if (::lstat(path.c_str(), &st) != 0) return ::testing::AssertionFailure() << "cannot stat " << path;
  const unsigned want = S_ISDIR(st.st_mode) ? 0700 : 0600;
  if ((st.st_mode & 07777) != want || st.st_uid != ::geteuid()) {
    return ::testing::AssertionFailure() << path << " has mode 0" << std::oct << (st.st_mode & 07777) << std::dec
                                         << " and owner " << st.st_uid << ", not mode 0" << std::oct << want;
  }
  return ::testing::AssertionSuccess();
}

// umask returns the mask it replaces, which the destructor puts back. The mask belongs to the
// whole process, so other threads see the change too.
ScopedUmask::ScopedUmask(unsigned mask) : old_(::umask(static_cast<mode_t>(mask))) {}

ScopedUmask::~ScopedUmask() { ::umask(static_cast<mode_t>(old_)); }

bool MakeFIFO(const std::string& path) {
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  return true;
}

void MakeSymlink(const std::string& target, const std::string& link) { std::filesystem::create_symlink(target, link); }

std::string ThisProgram() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

namespace detail {

std::filesystem::path MakeTempDir(const std::filesystem::path& parent) {
  std::string tmpl = (parent / "kestrel-test-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so tmpl then holds the real path.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a temporary directory from " << tmpl;
    return {};
  }
  return tmpl;
}

}  // namespace detail
}  // namespace testkit
