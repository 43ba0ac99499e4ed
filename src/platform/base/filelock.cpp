/*
 * Holds the part of locking and replacing that is the same on each system: retry loops, the walk
 * down a directory path, ownership checks and moves of lock objects. The detail functions do the
 * system work. Replace takes no lock itself, so a caller that reads, changes and rewrites a file
 * acquires a CompanionLock first and keeps it until Replace returns. Both lock classes own their
 * handle: a move empties the source, and the destructor releases what is left.
 */
#include "platform/base/filelock.h"

#include <thread>

#include "platform/base/format.h"
#include "platform/base/internal/filelock_system.h"

namespace platform::filelock {

// For "/home/u/.kube/config" this is ".config.tmp-". The writer and the clean-up of stale files
// both build names from it, so they must keep agreeing on its form.
std::string detail::TempPrefix(const std::string& target) {
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "." + string + ".." at -O3.
  std::string prefix = ".";
  prefix += osfile::BaseOf(target);
  prefix += ".tmp-";
  return prefix;
}

Result<> CheckOwnDir(std::string_view dir) { return detail::CheckPrivateDir(std::string(dir), /*own_link=*/false); }

// With dir "/run/u/a/b" and under "/run/u", the walk starts from "/run/u/", makes and checks
// "/run/u/a", then makes "/run/u/a/b" and ends with CheckOwnDir. The root itself is only created
// if missing, not checked.
Result<> MkdirPrivate(std::string_view dir, std::string_view under) {
  const std::string d(dir);
  const std::string root = under.empty() ? osfile::DirOf(d) : std::string(under);
  // The root as `dir` spells it, with the separator that follows it there.
  std::size_t prefix_size = root.size();
  if (prefix_size == 0 || !osfile::IsSeparator(root.back())) ++prefix_size;
  // The length test keeps the index in range and refuses dir equal to the root. The separator test
  // refuses "/run/user2" under "/run/u", which shares only its leading characters.
  if (!d.starts_with(root) || d.size() <= prefix_size || !osfile::IsSeparator(d[prefix_size - 1])) {
    return Errorf("%s is not below %s", d, root);
  }
  if (auto parent = MkdirAll(root); !parent) return parent;
  std::string path = d.substr(0, prefix_size);
  for (std::string_view rest = std::string_view(d).substr(prefix_size); !rest.empty();) {
    std::size_t slash = 0;
    while (slash < rest.size() && !osfile::IsSeparator(rest[slash])) ++slash;
    if (slash == rest.size()) slash = std::string_view::npos;
    path += rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (auto made = detail::MkdirOwn(path); !made) return made;
    if (rest.empty()) return CheckOwnDir(path);
    // A link of the user's own is accepted on the way down, but not as the last directory, which
    // CheckOwnDir tests.
    if (auto safe = detail::CheckPrivateDir(path, /*own_link=*/true); !safe) return safe;
    path += '/';
  }
  return CheckOwnDir(d);
}

Result<CompanionLock> CompanionLock::Acquire(std::string_view path, std::chrono::milliseconds wait) {
  auto real = RealPath(path);
  if (!real) return real.error();
  std::string lock_path = *real + ".lock";
  if (auto made = MkdirAll(osfile::DirOf(lock_path)); !made) return made.error();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Pauses run 2, 4, 8, 16, 32 and 64 ms, then stay at 64.
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    auto made = detail::CreateHeldLock(lock_path);
    if (!made) return made.error();
    if (*made) {
      CompanionLock lock(lock_path, **made, detail::AddCleanup(lock_path));
      // Only now, with the lock held, can a leftover temporary file be told from one that another
      // of our writers is still filling.
      detail::RemoveStaleTemps(*real);
      return lock;
    }
    // True means the name has become free, so the next attempt follows without a pause.
    if (detail::RemoveIfAbandoned(lock_path)) continue;
    // Checked after an attempt, so a wait of zero still tries once.
    if (std::chrono::steady_clock::now() >= deadline) {
      return Errorf("lock file %s is held by another process (remove it if no other process is writing %s)", lock_path,
                    path);
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(50)) pause *= 2;
  }
}

CompanionLock::CompanionLock(CompanionLock&& other) noexcept
    : lock_path_(std::move(other.lock_path_)), handle_(other.handle_), slot_(other.slot_) {
  // An empty path is what makes Release do nothing, and a moved-from string is not guaranteed to
  // be empty.
  other.lock_path_.clear();
  other.handle_ = -1;
  other.slot_ = -1;
}

CompanionLock& CompanionLock::operator=(CompanionLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far goes first; otherwise its file would stay on disk with nobody left to
    // remove it.
    Release();
    lock_path_ = std::move(other.lock_path_);
    handle_ = other.handle_;
    slot_ = other.slot_;
    other.lock_path_.clear();
    other.handle_ = -1;
    other.slot_ = -1;
  }
  return *this;
}

CompanionLock::~CompanionLock() { Release(); }

void CompanionLock::Release() {
  if (lock_path_.empty()) return;
  // The slot is dropped before the file: once the name is free another process may take it, and a
  // late signal would delete that process's lock.
  detail::DropCleanup(slot_);
  detail::ReleaseHeldLock(lock_path_, handle_);
  lock_path_.clear();
  handle_ = -1;
  slot_ = -1;
}

Result<> Replace(std::string_view path, std::string_view data, osfile::Access access, Links links) {
  auto target = links == Links::kFollow ? osfile::ResolveLinks(std::string(path)) : Result<std::string>(path);
  if (!target) return target.error();
  if (auto made = MkdirAll(osfile::DirOf(*target)); !made) return made;
  // What the name holds now must be a file of this user's own: credentials never go
  // where another user could read them or could have put something for us to replace.
  if (auto info = osfile::Lstat(*target)) {
    // A link is acceptable only with kReplace, where the rename replaces the link itself.
    if (!info->IsRegular() && !(links == Links::kReplace && info->IsLink())) {
      return Errorf("%s is not a regular file", *target);
    }
    if (!info->mine) {
      return Errorf("%s belongs to another user (%s); credentials are not written into it", *target, info->owner);
    }
  }
  return detail::WriteAndRename(*target, data, access);
}

const Error& ErrRenameFailed() {
  static const Error err("cannot rename the new file into place");
  return err;
}

void RemoveAbandonedTemps(std::string_view path) {
  // If the links cannot be resolved, nothing is removed.
  if (auto target = osfile::ResolveLinks(std::string(path))) detail::RemoveStaleTemps(*target);
}

Result<AdvisoryLock> AdvisoryLock::Lock(const std::string& path, Mode mode, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    auto attempt = TryLock(path, mode);
    // Only a conflicting lock is retried; an error ends the wait at once.
    if (!attempt) return attempt.error();
    // The move sets the source's handle to -1, so destroying the attempt does not unlock the
    // result.
    if (*attempt) return std::move(**attempt);
    if (std::chrono::steady_clock::now() >= deadline) return Errorf("%s is held by another process", path);
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(50)) pause *= 2;
  }
}

AdvisoryLock& AdvisoryLock::operator=(AdvisoryLock&& other) noexcept {
  if (this != &other) {
    (void)Unlock();
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    // The handle alone tells whether a lock is held, so the source's path needs no clearing.
    other.handle_ = -1;
  }
  return *this;
}

AdvisoryLock::~AdvisoryLock() { (void)Unlock(); }

}  // namespace platform::filelock
