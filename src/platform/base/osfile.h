// Whole-file reads and writes on the operating system's file system. Errors name the
// operation and the path: "open /x/y: no such file or directory" (ErrNotExist holds).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::osfile {

// The directory part of a path: "." for a bare name, "/" for a file in the root. On
// Windows a backslash separates as well, and a drive's root is kept: C:\ for C:\x.
std::string DirOf(std::string_view path);
// Whether `c` separates a path's folders: '/' everywhere, '\\' too on Windows.
bool IsSeparator(char c);
// The last element of a path: "config" for "/home/u/.kube/config".
std::string BaseOf(std::string_view path);

// Who may read a file this program writes. kPrivate: its owner alone (mode 0600; on
// Windows a protected DACL that grants the owner alone), for files that hold secrets.
// kShared: everyone may read it, only its owner change it (0644; on Windows the
// permissions the directory passes on).
enum class Access { kPrivate, kShared };

// Reads the whole file, or fails once it holds more than `max_bytes` ("read PATH:
// larger than the limit of N bytes"): a device or a pipe is read up to the cap, never
// whole. For what the person names to be read (a login configuration through a pipe).
Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes);

// Follows the chain of symbolic links at the end of `path` to the path it names, by the
// kernel's rule for links in shared directories (fs.protected_symlinks): a link in a
// sticky directory that everyone may write (/tmp) is followed only when it belongs to
// this user or to the directory's owner, for anyone could have planted it there
// ("refusing to follow PATH: a link another user (uid N) made in the shared directory
// DIR"). A dangling link yields its target.
Result<std::string> ResolveLinks(std::string path);

// What a file is, who owns it and who may use it, as the system judges it.
struct FileInfo {
  enum class Kind { kRegular, kDirectory, kLink, kOther };
  Kind kind = Kind::kOther;
  // Whether this process's (effective) user owns it.
  bool mine = false;
  // Whether its owner alone may read or change it: Access::kPrivate as written.
  bool owner_only = false;
  // The owner and the permissions as messages name them: "uid 1000" and "-rw-r--r--"
  // (on Windows the owner's account and the others the file's DACL lets in).
  std::string owner;
  std::string permissions;
  bool IsRegular() const { return kind == Kind::kRegular; }
  bool IsLink() const { return kind == Kind::kLink; }
};
// What the path itself is, a link not followed; fails with "lstat PATH: ..." (ErrNotExist
// when nothing is there).
Result<FileInfo> Lstat(const std::string& path);
// What the path names, links followed; fails with "stat PATH: ..." likewise.
Result<FileInfo> Stat(const std::string& path);

// A regular file as it was opened: its content and what fstat said of it.
struct RegularFile {
  std::string data;
  FileInfo info;
};
// Reads the file at `path` itself (a link there fails: ELOOP), opened without blocking
// and checked once open: a FIFO, a device or a directory in its place fails at once
// ("PATH is not a regular file") instead of hanging or reading without end. For the
// program's own files, which nobody else should be able to swap.
Result<RegularFile> ReadFileNoFollow(const std::string& path, std::size_t max_bytes);
// Whether the file is one only this user may read or change: a regular file of its own
// that is owner_only ("PATH is not a regular file", "PATH belongs to another user (uid
// N)", "PATH may be read by others (-rw-r--r--)").
Result<> CheckPrivateFile(const std::string& path, const FileInfo& info);
// ReadFileNoFollow of what ResolveLinks makes of `path`: the files a person links from
// elsewhere (a kubeconfig in a dotfiles folder).
Result<RegularFile> ReadRegularFile(const std::string& path, std::size_t max_bytes);
// Creates the file for `access` (less the umask) or truncates the existing one, keeping
// its permissions, and writes `data`.
Result<> WriteFile(const std::string& path, std::string_view data, Access access);
// Removes the file; fails with "remove PATH: ..." (ErrNotExist when nothing is there).
Result<> Remove(const std::string& path);
// False only when nothing exists at the path (any other failure to look counts as there).
bool Exists(const std::string& path);

}  // namespace platform::osfile
