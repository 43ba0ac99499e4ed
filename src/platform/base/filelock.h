// Files that several processes read and rewrite (the kubeconfig): a companion lock
// file per file, and replacement that never leaves a half-written file behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/osfile.h"

namespace platform::filelock {

// "<real path>.lock" beside the file (symlinks resolved, so that every name of one
// file shares one lock), created exclusively as kubectl creates its own lock file, and
// removed when the holder goes.
//
// Ours carry a marker line and hold an advisory lock (flock, LockFileEx) on the
// companion file for as long as it exists: one of ours that nobody holds was left by a
// process that died (SIGKILL, a crash) and is removed at once (on Windows the file goes
// with its holder's handle, however the process ends). Any other (kubectl's) is
// waited for up to `wait`; after that the acquisition fails with a message that names
// the lock file. SIGINT, SIGTERM and SIGHUP (on Windows Ctrl-C, Ctrl-Break and a closed
// console) remove the lock files and Replace's temporary files of this process
// before it ends. Holding the lock, nobody of ours is writing the file:
// the temporary files a killed writer left beside it are removed.
class CompanionLock {
 public:
  static Result<CompanionLock> Acquire(std::string_view path, std::chrono::milliseconds wait = std::chrono::seconds(5));
  CompanionLock(CompanionLock&& other) noexcept;
  CompanionLock& operator=(CompanionLock&& other) noexcept;
  CompanionLock(const CompanionLock&) = delete;
  CompanionLock& operator=(const CompanionLock&) = delete;
  ~CompanionLock();

  const std::string& lock_path() const { return lock_path_; }

 private:
  CompanionLock(std::string lock_path, std::intptr_t handle, int slot)
      : lock_path_(std::move(lock_path)), handle_(handle), slot_(slot) {}
  void Release();
  std::string lock_path_;      // empty once released or moved from
  std::intptr_t handle_ = -1;  // the open file that holds the advisory lock
  int slot_ = -1;              // of the signal clean-up
};

// An advisory lock (flock, LockFileEx) on a whole file that every process of ours
// honours: shared for readers, exclusive for a writer. Tried once or for a bounded time;
// the system releases it when the process ends. The lock file is opened read-only and
// created (Access::kPrivate) when missing; it is never removed, so every
// process locks the same file of that name.
class AdvisoryLock {
 public:
  enum class Mode { kShared, kExclusive };

  // The held lock; nullopt when another process holds a conflicting one; an error when
  // the file cannot be opened or the attempt itself fails.
  static Result<std::optional<AdvisoryLock>> TryLock(const std::string& path, Mode mode);
  // Tries again and again for up to `wait`; then fails with "PATH is held by another
  // process".
  static Result<AdvisoryLock> Lock(const std::string& path, Mode mode, std::chrono::milliseconds wait);
  AdvisoryLock(AdvisoryLock&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
    other.handle_ = -1;
  }
  AdvisoryLock& operator=(AdvisoryLock&& other) noexcept;
  AdvisoryLock(const AdvisoryLock&) = delete;
  AdvisoryLock& operator=(const AdvisoryLock&) = delete;
  // Releases a lock that Unlock did not, quietly.
  ~AdvisoryLock();

  // Unlocks and closes the file; the lock is gone afterwards even when this fails.
  Result<> Unlock();
  const std::string& path() const { return path_; }

 private:
  AdvisoryLock(std::string path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  std::string path_;
  std::intptr_t handle_ = -1;  // the open file; -1 once released or moved from
};

// The path with its symbolic links resolved: those of the file itself (by
// osfile::ResolveLinks' rule; a dangling link gives its target) and those of its
// directory, when that exists.
Result<std::string> RealPath(std::string_view path);

// Replaces the file at `path` with `data` through a temporary file in the same
// directory (".<name>.tmp-XXXXXX", private until it is complete) and a rename, so
// readers see the old or the new content, never a part. The new file has `access`,
// whatever the old one had: these files hold credentials.
// With kFollow a symlink is followed (osfile::ResolveLinks, so never one another user
// planted in a shared directory) and its final target is replaced; with kReplace the
// link itself is. What is replaced must be this user's own regular file: one of
// another user, a FIFO, a device or a directory is refused. Missing directories are
// created (0755).
enum class Links { kFollow, kReplace };
Result<> Replace(std::string_view path, std::string_view data, osfile::Access access = osfile::Access::kPrivate,
                 Links links = Links::kFollow);
// The condition of Replace's failure to rename the complete temporary file onto the
// target (Is(err, ErrRenameFailed())), as opposed to a failure to make or write it.
const Error& ErrRenameFailed();

// Removes the temporary files that writers of `path` killed before their rename left
// behind. Only for a caller that keeps every other writer of the file out meanwhile
// (CompanionLock does this itself).
void RemoveAbandonedTemps(std::string_view path);

// Creates the directory and its missing parents (0755).
Result<> MkdirAll(std::string_view dir);
// Checks that the directory itself (not a link to one) belongs to this user and that
// nobody else may write in it: a place where nobody else can plant or swap files.
Result<> CheckOwnDir(std::string_view dir);
// Creates the directory unless it exists, and with it every missing one between `under`
// (its parent when empty) and it (0700 each; on Windows with a DACL for the person
// alone), then CheckOwnDir. Each directory on the
// way below `under` must be the person's and writable by nobody else as well (a link
// there only when the person made it), checked before anything is made in it: otherwise
// another user could swap the whole tree, however private its last directory.
Result<> MkdirPrivate(std::string_view dir, std::string_view under = {});

}  // namespace platform::filelock
