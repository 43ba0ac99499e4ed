// Whole-file reads and writes on the operating system's file system. Errors name the
// operation and the path: "open /x/y: no such file or directory" (ErrNotExist holds).
#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::osfile {

Result<std::string> ReadFile(const std::string& path);
// Creates the file with `mode` (less the umask) or truncates the existing one, keeping
// its permissions, and writes `data`.
Result<> WriteFile(const std::string& path, std::string_view data, mode_t mode);
// False only when nothing exists at the path (any other failure to look counts as there).
bool Exists(const std::string& path);

}  // namespace platform::osfile
