// What filelock's shared logic asks of each system's backend (filelock_posix.cpp,
// filelock_win.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/osfile.h"

namespace platform::filelock::detail {

// The first line of each of our companion files.
inline constexpr std::string_view kLockMarker = "kubectl-kestrel lock\n";

// ".<name>.tmp-" of Replace's temporary files for `target`; six characters follow.
std::string TempPrefix(const std::string& target);

// A new companion file at `lock_path`, holding its advisory lock and carrying the
// marker; nullopt when the name is taken; the failure to create it otherwise.
Result<std::optional<std::intptr_t>> CreateHeldLock(const std::string& lock_path);
// Removes the name, then closes the file, so that nobody takes it for an abandoned one
// and removes a successor's.
void ReleaseHeldLock(const std::string& lock_path, std::intptr_t handle);
// Removes the companion file when it is one of ours that nobody holds: its process is
// gone. True when the name may be free now and taking it should be tried again at once.
bool RemoveIfAbandoned(const std::string& lock_path);
// Removes the temporary files of Replace for `target` that a writer killed before
// its rename left behind.
void RemoveStaleTemps(const std::string& target);

// Paths removed when a signal (a console event on Windows) ends the process: the slot
// that holds `path`, or -1 when all are taken (the path is then left to the next run's
// clean-up).
int AddCleanup(const std::string& path);
// Called before the path goes, so that the clean-up never removes a file that another
// process has since created under the same name.
void DropCleanup(int slot);

// Writes `data` to a new temporary file beside `target` (TempPrefix and six characters,
// private until complete), then renames it onto `target`, which then has `access`.
Result<> WriteAndRename(const std::string& target, std::string_view data, osfile::Access access);

// Creates the directory for its owner alone (0700; a DACL for the person alone); one
// that exists already is no failure.
Result<> MkdirOwn(const std::string& dir);
// The person's own directory, writable by nobody else. With `own_link`, a link there is
// followed when the person made it, and what it leads to must pass.
Result<> CheckPrivateDir(const std::string& dir, bool own_link);

}  // namespace platform::filelock::detail
