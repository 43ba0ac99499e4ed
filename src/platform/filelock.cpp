/*
 * Keeps writers of a file apart through an exclusively created companion file, and replaces
 * contents by renaming a finished temporary file over the target. CompanionLock and ReplaceFile do
 * not call each other: a caller that reads, changes and rewrites a file has to hold the lock
 * across all three steps. Failed system calls come back as path errors built from errno, which is
 * read before a cleanup call can overwrite it.
 */
#include "platform/filelock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/format.h"

namespace platform::filelock {

namespace {

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".", so the result always names a
// directory.
std::string Dir(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string Base(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<> WriteAll(int fd, std::string_view data, std::string_view path) {
  // write may accept only part of the data; each round drops what was taken and offers the rest.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, ErrnoError(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Follows a chain of symlinks to the path that the final rename must replace. A
// dangling link yields its target, which will then be created.
Result<std::string> ResolveLinks(std::string path) {
  // The limit ends a cycle such as a -> b -> a, which then fails with ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return PathError("lstat", path, ErrnoError(errno));
    }
    if (!S_ISLNK(st.st_mode)) return path;
    // Some links report size 0 and get room for 255 bytes. readlink adds no NUL, so the target is
    // built from the returned length.
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return PathError("readlink", path, ErrnoError(errno));
    std::string target(buf.data(), static_cast<size_t>(n));
    // A relative target counts from the link's own directory: /a/link pointing to conf gives
    // /a/conf.
    path = target.starts_with('/') ? target : Dir(path) + "/" + target;
  }
  return PathError("open", path, ErrnoError(ELOOP));
}

}  // namespace

Result<> MkdirAll(std::string_view dir) {
  if (dir.empty() || dir == "/" || dir == ".") return {};
  struct stat st;
  const std::string d(dir);
  if (::stat(d.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", d, ErrnoError(ENOTDIR));
  }
  if (auto parent = MkdirAll(Dir(d)); !parent) return parent;
  // Another process may create the directory after the stat above, so EEXIST is no failure.
  if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) return PathError("mkdir", d, ErrnoError(errno));
  return {};
}

Result<CompanionLock> CompanionLock::Acquire(std::string_view path, std::chrono::milliseconds wait) {
  std::string lock_path = std::string(path) + ".lock";
  if (auto made = MkdirAll(Dir(lock_path)); !made) return made.error();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    // O_EXCL makes the test and the creation one atomic step, so only one process succeeds. The
    // file's existence is the lock, which is why the descriptor can be closed at once.
    const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return CompanionLock(std::move(lock_path));
    }
    if (errno == EINTR) continue;
    if (errno != EEXIST) return PathError("open", lock_path, ErrnoError(errno));
    // Checked after an attempt, so a wait of zero still tries once.
    if (std::chrono::steady_clock::now() >= deadline) {
      return Errorf("lock file %s is held by another process (remove it if no other process is writing %s)", lock_path,
                    path);
    }
    std::this_thread::sleep_for(pause);
    // The pauses run 2, 4, 8, 16, 32, 64 ms and then stay at 64.
    if (pause < std::chrono::milliseconds(50)) pause *= 2;
  }
}

CompanionLock::CompanionLock(CompanionLock&& other) noexcept : lock_path_(std::move(other.lock_path_)) {
  // A moved-from string may keep its text; without the clear, the old object's destructor could
  // unlink a lock it no longer owns.
  other.lock_path_.clear();
}

CompanionLock& CompanionLock::operator=(CompanionLock&& other) noexcept {
  if (this != &other) {
    Release();
    lock_path_ = std::move(other.lock_path_);
    other.lock_path_.clear();
  }
  return *this;
}

CompanionLock::~CompanionLock() { Release(); }

void CompanionLock::Release() {
  if (lock_path_.empty()) return;
  ::unlink(lock_path_.c_str());
  lock_path_.clear();
}

Result<std::string> ReadFile(std::string_view path) {
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", p, ErrnoError(errno));
  std::string data;
  struct stat st;
  // The size only saves reallocations; the loop reads to the end whatever it says.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return PathError("read", p, ErrnoError(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<> ReplaceFile(std::string_view path, std::string_view data, unsigned new_mode) {
  auto target = ResolveLinks(std::string(path));
  if (!target) return target.error();
  const std::string dir = Dir(*target);
  if (auto made = MkdirAll(dir); !made) return made;

  unsigned mode = new_mode;
  struct stat st;
  if (::stat(target->c_str(), &st) == 0) mode = st.st_mode & 07777;

  // In the target's directory, because rename cannot cross file systems.
  std::string tmp = dir + "/." + Base(*target) + ".tmp-XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return PathError("open", tmp, ErrnoError(errno));
  auto fail = [&](Error err) -> Result<> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  // mkstemp creates the file as 0600; fchmod sets the wanted bits without the umask.
  if (::fchmod(fd, mode) != 0) return fail(PathError("chmod", tmp, ErrnoError(errno)));
  if (auto w = WriteAll(fd, data, tmp); !w) return fail(w.error());
  // The data must be on disk before the rename, or a crash could leave the new name with
  // incomplete content.
  if (::fsync(fd) != 0) return fail(PathError("sync", tmp, ErrnoError(errno)));
  // From here on fail() must not be used: it would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return PathError("close", tmp, ErrnoError(e));
  }
  if (::rename(tmp.c_str(), target->c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return PathError("rename", *target, ErrnoError(e));
  }
  return {};
}

}  // namespace platform::filelock
