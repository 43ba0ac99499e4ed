#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

#include "platform/base/filelock.h"
#include "platform/base/format.h"
#include "platform/base/internal/filelock_system.h"
#include "platform/base/internal/posix_mode.h"

namespace platform::filelock {

namespace {

Result<> WriteAll(int fd, std::string_view data, std::string_view path) {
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

struct CleanupSlot {
  static constexpr int kFree = 0, kFilling = 1, kReady = 2;
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};
CleanupSlot cleanup_slots[16];

// The handler may only read what is fully written, so each slot is claimed, filled,
// then marked ready.
void OnSignal(int sig) {
  for (CleanupSlot& slot : cleanup_slots) {
    if (slot.state.load() == CleanupSlot::kReady) ::unlink(slot.path);
  }
  // Then end as the signal would have ended the process.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Only signals whose default is to end the process, and only where nobody else has
// taken them (an ignored SIGHUP under nohup stays ignored).
void InstallSignalCleanup() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace

int detail::AddCleanup(const std::string& path) {
  static std::once_flag installed;
  std::call_once(installed, InstallSignalCleanup);
  if (path.size() >= sizeof(CleanupSlot::path)) return -1;
  for (int i = 0; i < static_cast<int>(std::size(cleanup_slots)); ++i) {
    int expected = CleanupSlot::kFree;
    if (cleanup_slots[i].state.compare_exchange_strong(expected, CleanupSlot::kFilling)) {
      std::memcpy(cleanup_slots[i].path, path.c_str(), path.size() + 1);
      cleanup_slots[i].state.store(CleanupSlot::kReady);
      return i;
    }
  }
  return -1;
}

void detail::DropCleanup(int slot) {
  if (slot >= 0) cleanup_slots[slot].state.store(CleanupSlot::kFree);
}

namespace {

// A descriptor of a new companion file at `lock_path`, holding its advisory lock and
// carrying the marker, or -1 with errno (EEXIST: another holds the name). Where the
// file system allows it, the file gets its name only once it is complete, so no other
// process ever sees one of ours without the marker.
int CreateMarkedLock(const std::string& lock_path) {
  const auto finish = [](int fd) {
    (void)::flock(fd, LOCK_EX);
    (void)WriteAll(fd, detail::kLockMarker, "");
  };
  int fd = ::open(osfile::DirOf(lock_path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    finish(fd);
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, proc, AT_FDCWD, lock_path.c_str(), AT_SYMLINK_FOLLOW) == 0) return fd;
    const int e = errno;
    ::close(fd);
    if (e != ENOENT && e != EPERM && e != EXDEV) {  // ENOENT/EPERM: no /proc to link through
      errno = e;
      return -1;
    }
  }
  fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) finish(fd);
  return fd;
}

}  // namespace

Result<std::optional<std::intptr_t>> detail::CreateHeldLock(const std::string& lock_path) {
  for (;;) {
    const int fd = CreateMarkedLock(lock_path);
    if (fd >= 0) return std::optional<std::intptr_t>(fd);
    if (errno == EINTR) continue;
    if (errno == EEXIST) return std::optional<std::intptr_t>();
    return PathError("open", lock_path, ErrnoError(errno));
  }
}

void detail::ReleaseHeldLock(const std::string& lock_path, std::intptr_t handle) {
  ::unlink(lock_path.c_str());
  if (handle >= 0) ::close(static_cast<int>(handle));
}

bool detail::RemoveIfAbandoned(const std::string& lock_path) {
  // Non-blocking: a FIFO planted under the lock's name must not hold the open up.
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT;
  char buf[64];
  struct stat st;
  const ssize_t n = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::read(fd, buf, sizeof buf) : -1;
  const bool ours =
      n >= static_cast<ssize_t>(kLockMarker.size()) && std::string_view(buf, kLockMarker.size()) == kLockMarker;
  bool retry = false;
  if (ours && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Still the same file under that name? Another process may have removed it and
    // taken the name in between; that one must stay.
    // Only a name that went (or changed hands) is worth another try at once: one that
    // cannot be removed (another user's, in a sticky directory) is waited for like a
    // held lock, never spun on.
    struct stat held, named;
    if (::fstat(fd, &held) == 0 && ::stat(lock_path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      retry = ::unlink(lock_path.c_str()) == 0;
    } else {
      retry = true;
    }
  }
  ::close(fd);
  return retry;
}

// Called with the target's lock held (mkstemp adds six characters).
void detail::RemoveStaleTemps(const std::string& target) {
  const std::string dir = osfile::DirOf(target);
  const std::string prefix = TempPrefix(target);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) {
      ::unlinkat(::dirfd(d), e->d_name, 0);
    }
  }
  ::closedir(d);
}

Result<std::string> RealPath(std::string_view path) {
  auto target = osfile::ResolveLinks(std::string(path));
  if (!target) return target.error();
  char buf[PATH_MAX];
  if (::realpath(osfile::DirOf(*target).c_str(), buf) == nullptr) return target;
  const std::string dir(buf);
  return (dir == "/" ? dir : dir + "/") + osfile::BaseOf(*target);
}

Result<> MkdirAll(std::string_view dir) {
  if (dir.empty() || dir == "/" || dir == ".") return {};
  struct stat st;
  const std::string d(dir);
  if (::stat(d.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", d, ErrnoError(ENOTDIR));
  }
  if (auto parent = MkdirAll(osfile::DirOf(d)); !parent) return parent;
  if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) return PathError("mkdir", d, ErrnoError(errno));
  return {};
}

Result<> detail::MkdirOwn(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return PathError("mkdir", dir, ErrnoError(errno));
  return {};
}

Result<> detail::CheckPrivateDir(const std::string& dir, bool own_link) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return PathError("lstat", dir, ErrnoError(errno));
  if (own_link && S_ISLNK(st.st_mode)) {
    if (st.st_uid != ::geteuid()) {
      return Errorf("refusing to follow %s: a link another user (uid %d) made", dir, st.st_uid);
    }
    if (::stat(dir.c_str(), &st) != 0) return PathError("stat", dir, ErrnoError(errno));
  }
  if (!S_ISDIR(st.st_mode)) return Errorf("%s is not a directory", dir);
  if (st.st_uid != ::geteuid()) return Errorf("%s belongs to another user (uid %d)", dir, st.st_uid);
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    return Errorf("%s may be written by other users (%s)", dir, osfile::PermString(st.st_mode));
  }
  return {};
}

Result<> detail::WriteAndRename(const std::string& target, std::string_view data, osfile::Access access) {
  std::string tmp = osfile::DirOf(target) + "/" + TempPrefix(target) + "XXXXXX";
  const int fd = ::mkstemp(tmp.data());  // 0600: the data is readable by its owner alone
  if (fd < 0) return PathError("open", tmp, ErrnoError(errno));
  const int slot = detail::AddCleanup(tmp);
  auto fail = [&](Error err, bool open = true) -> Result<> {
    detail::DropCleanup(slot);
    if (open) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  if (auto w = WriteAll(fd, data, tmp); !w) return fail(w.error());
  if (::fsync(fd) != 0) return fail(PathError("sync", tmp, ErrnoError(errno)));
  // The target's mode only once the content is complete and about to replace it.
  if (::fchmod(fd, osfile::ModeFor(access)) != 0) return fail(PathError("chmod", tmp, ErrnoError(errno)));
  if (::close(fd) != 0) return fail(PathError("close", tmp, ErrnoError(errno)), false);
  detail::DropCleanup(slot);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return PathError("rename", target, Error::WithCondition(ErrnoError(e).Message(), ErrRenameFailed()));
  }
  return {};
}

Result<std::optional<AdvisoryLock>> AdvisoryLock::TryLock(const std::string& path, Mode mode) {
  // Read-only is enough for flock; O_NOFOLLOW keeps a planted link from making us
  // create a file elsewhere.
  // Non-blocking, so that a FIFO in the lock's place cannot hold the open up.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError("open", path, ErrnoError(errno));
  if (struct stat st; ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Errorf("%s is not a regular file", path);
  }
  const int op = (mode == Mode::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::optional<AdvisoryLock>();
    return PathError("flock", path, ErrnoError(e));
  }
  return std::optional<AdvisoryLock>(AdvisoryLock(path, fd));
}

Result<> AdvisoryLock::Unlock() {
  if (handle_ < 0) return {};
  const int fd = static_cast<int>(handle_);
  handle_ = -1;
  if (::flock(fd, LOCK_UN) != 0) {
    const int e = errno;
    ::close(fd);
    return PathError("flock", path_, ErrnoError(e));
  }
  if (::close(fd) != 0) return PathError("close", path_, ErrnoError(errno));
  return {};
}

}  // namespace platform::filelock
