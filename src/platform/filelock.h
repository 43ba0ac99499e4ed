// Files that several processes read and rewrite (the kubeconfig): a companion lock
// file per file, and replacement that never leaves a half-written file behind.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::filelock {

// "<path>.lock", created exclusively (its directory first, if missing) and removed
// when the holder goes. A lock that another process holds is waited for up to `wait`;
// after that the acquisition fails with a message that names the lock file, so a
// person can remove one left behind by a crashed process.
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
  explicit CompanionLock(std::string lock_path) : lock_path_(std::move(lock_path)) {}
  void Release();
  std::string lock_path_;  // empty once released or moved from
};

// Reads a whole file. A missing file fails with ErrNotExist as condition.
Result<std::string> ReadFile(std::string_view path);

// Replaces the file at `path` with `data` through a temporary file in the same
// directory and a rename, so readers see the old or the new content, never a part.
// A symlink is followed to its final target, which is replaced in place of the link;
// an existing target keeps its permission bits, a new file gets `new_mode`. Missing
// directories are created (0755).
Result<> ReplaceFile(std::string_view path, std::string_view data, unsigned new_mode = 0600);

// Creates the directory and its missing parents (0755).
Result<> MkdirAll(std::string_view dir);

}  // namespace platform::filelock
