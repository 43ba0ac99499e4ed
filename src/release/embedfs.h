// The read-only file system carried inside the program (the release notes).
//
// Files are stored gzip-compressed and decompressed lazily: a handle reads forward
// only, and a Seek only records where the next Read starts, restarting the
// decompressor when that is behind what it has already produced.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/base/gzip.h"
#include "platform/base/vfs.h"

namespace release {

using platform::vfs::FileInfoPtr;
using platform::vfs::Time;

class EmbeddedDirInfo : public platform::vfs::FileInfo {
 public:
  EmbeddedDirInfo(std::string name, Time mod_time, std::vector<FileInfoPtr> entries)
      : name_(std::move(name)), mod_time_(mod_time), entries_(std::move(entries)) {}
  std::string Name() const override { return name_; }
  std::int64_t Size() const override { return 0; }
  platform::vfs::FileMode Mode() const override;
  Time ModTime() const override { return mod_time_; }
  bool IsDir() const override { return true; }
  const std::vector<FileInfoPtr>& entries() const { return entries_; }

 private:
  std::string name_;
  Time mod_time_;
  std::vector<FileInfoPtr> entries_;
};

class EmbeddedCompressedFileInfo : public platform::vfs::FileInfo {
 public:
  EmbeddedCompressedFileInfo(std::string name, Time mod_time, std::span<const unsigned char> compressed_content,
                             std::int64_t uncompressed_size)
      : name_(std::move(name)),
        mod_time_(mod_time),
        compressed_content_(compressed_content),
        uncompressed_size_(uncompressed_size) {}
  std::string Name() const override { return name_; }
  std::int64_t Size() const override { return uncompressed_size_; }
  platform::vfs::FileMode Mode() const override;
  Time ModTime() const override { return mod_time_; }
  bool IsDir() const override { return false; }
  std::span<const unsigned char> compressed_content() const { return compressed_content_; }

 private:
  std::string name_;
  Time mod_time_;
  std::span<const unsigned char> compressed_content_;  // static data of the program
  std::int64_t uncompressed_size_;
};

class EmbeddedDir : public platform::vfs::File {
 public:
  explicit EmbeddedDir(std::shared_ptr<const EmbeddedDirInfo> info) : info_(std::move(info)) {}
  platform::vfs::ReadResult Read(std::span<char> buffer) override;
  platform::Result<std::int64_t> Seek(std::int64_t offset, int whence) override;
  platform::Result<> Close() override { return {}; }
  platform::Result<std::vector<FileInfoPtr>> Readdir(int count) override;
  platform::Result<FileInfoPtr> Stat() override { return FileInfoPtr(info_); }

 private:
  std::shared_ptr<const EmbeddedDirInfo> info_;
  size_t pos_ = 0;
};

class EmbeddedCompressedFile : public platform::vfs::File {
 public:
  EmbeddedCompressedFile(std::shared_ptr<const EmbeddedCompressedFileInfo> info,
                         std::unique_ptr<platform::GzipReader> gr)
      : info_(std::move(info)), gr_(std::move(gr)) {}
  platform::vfs::ReadResult Read(std::span<char> buffer) override;
  platform::Result<std::int64_t> Seek(std::int64_t offset, int whence) override;
  platform::Result<> Close() override { return gr_->Close(); }
  platform::Result<std::vector<FileInfoPtr>> Readdir(int count) override;
  platform::Result<FileInfoPtr> Stat() override { return FileInfoPtr(info_); }

 private:
  std::shared_ptr<const EmbeddedCompressedFileInfo> info_;
  std::unique_ptr<platform::GzipReader> gr_;
  std::int64_t gr_pos_ = 0;    // uncompressed bytes gr_ has produced
  std::int64_t seek_pos_ = 0;  // where the next Read starts
};

class EmbeddedFS : public platform::vfs::FileSystem {
 public:
  // Maps cleaned absolute paths to entries.
  explicit EmbeddedFS(std::map<std::string, FileInfoPtr> entries) : entries_(std::move(entries)) {}
  platform::Result<std::unique_ptr<platform::vfs::File>> Open(std::string_view name) const override;

 private:
  std::map<std::string, FileInfoPtr> entries_;
};

// The program's own tree: /, /release and /release/release_notes. Built on first use.
const EmbeddedFS& ReleaseFS();

}  // namespace release
