// Reading whole files of a read-only file system.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/vfs.h"

namespace release {

// The whole content of the file at `path`.
platform::Result<std::string> ReadFile(const platform::vfs::FileSystem& fs, std::string_view path);

}  // namespace release
