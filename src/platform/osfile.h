// Whole-file reads and writes on the operating system's file system. Errors name the
// operation and the path: "open /x/y: no such file or directory" (ErrNotExist holds).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::osfile {

// Reads the whole file, or fails once it holds more than `max_bytes` ("read PATH:
// larger than the limit of N bytes"): a device or a pipe is read up to the cap, never
// whole.
Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes);
// Creates the file with `mode` (less the umask) or truncates the existing one, keeping
// its permissions, and writes `data`.
Result<> WriteFile(const std::string& path, std::string_view data, mode_t mode);
// The mode (type and permission bits) of what the path names, links followed; fails with
// "stat PATH: ..." (ErrNotExist when nothing is there).
Result<mode_t> StatMode(const std::string& path);
// Removes the file; fails with "remove PATH: ..." (ErrNotExist when nothing is there).
Result<> Remove(const std::string& path);
// The nine permission bits of `mode` as a directory listing shows a plain file:
// "-rw-r--r--".
std::string PermString(mode_t mode);
// False only when nothing exists at the path (any other failure to look counts as there).
bool Exists(const std::string& path);

}  // namespace platform::osfile
