// A read-only file system: what an embedded or on-disk tree of files offers to
// readers such as release::ReadFile.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/timefmt.h"

namespace platform::vfs {

using platform::Time;

// Permission bits plus the directory mark, laid out as the usual file-mode words.
struct FileMode {
  static constexpr std::uint32_t kDir = 1u << 31;
  std::uint32_t bits = 0;
  bool IsDir() const { return (bits & kDir) != 0; }
  std::uint32_t Perm() const { return bits & 0777; }
  bool operator==(const FileMode&) const = default;
};

class FileInfo {
 public:
  virtual ~FileInfo() = default;
  virtual std::string Name() const = 0;
  virtual std::int64_t Size() const = 0;
  virtual FileMode Mode() const = 0;
  virtual Time ModTime() const = 0;
  virtual bool IsDir() const = 0;
  // Underlying data source; none of ours has one.
  virtual const void* Sys() const { return nullptr; }
};
using FileInfoPtr = std::shared_ptr<const FileInfo>;

// What a Read returns: the bytes placed and, possibly at the same time, an error
// (ErrEOF at the end of the data).
struct ReadResult {
  size_t count = 0;
  std::optional<Error> err;
};

enum Whence : int { kSeekStart = 0, kSeekCurrent = 1, kSeekEnd = 2 };

class File {
 public:
  virtual ~File() = default;
  virtual ReadResult Read(std::span<char> buffer) = 0;
  virtual Result<std::int64_t> Seek(std::int64_t offset, int whence) = 0;
  virtual Result<> Close() = 0;
  // count > 0: at most count entries, ErrEOF when none remain; count <= 0: all remaining.
  virtual Result<std::vector<FileInfoPtr>> Readdir(int count) = 0;
  virtual Result<FileInfoPtr> Stat() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Result<std::unique_ptr<File>> Open(std::string_view name) const = 0;
};

}  // namespace platform::vfs

namespace platform::vfs {

// Lexical cleaning of a slash-separated path: repeated slashes collapse, "." goes,
// ".." removes the element before it (never above the root), a trailing slash goes.
// An empty path becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace platform::vfs
