/*
 * Holds the checks and the link-following read that are built from each system's own backend
 * calls.
 */
#include "platform/base/osfile.h"

#include "platform/base/format.h"

namespace platform::osfile {

Result<> CheckPrivateFile(const std::string& path, const FileInfo& info) {
  if (!info.IsRegular()) return Errorf("%s is not a regular file", path);
  if (!info.mine) return Errorf("%s belongs to another user (%s)", path, info.owner);
  if (!info.owner_only) return Errorf("%s may be read by others (%s)", path, info.permissions);
  return {};
}

// ResolveLinks hands back a missing path, so an absent file is reported by the open that follows.
Result<RegularFile> ReadRegularFile(const std::string& path, std::size_t max_bytes) {
  auto target = ResolveLinks(path);
  if (!target) return target.error();
  return ReadFileNoFollow(*target, max_bytes);
}

}  // namespace platform::osfile
