/*
 * Serves an embedded tree from memory, decompressing file content as it is read. Open finds the
 * entry for a path and wraps it in a new handle, so handles share the constant entry while each
 * keeps its own position. A file handle holds two offsets: Seek changes only the wanted one, and
 * the next Read brings the decompressor to it before handing out data. A directory handle pages
 * through its entry list with a single index.
 */
#include "release/embedfs.h"

#include <array>

#include "platform/base/format.h"

namespace release {

using platform::Error;
using platform::Result;
using platform::Sprintf;
using platform::vfs::FileMode;
using platform::vfs::ReadResult;

FileMode EmbeddedDirInfo::Mode() const { return FileMode{FileMode::kDir | 0755}; }
FileMode EmbeddedCompressedFileInfo::Mode() const { return FileMode{0444}; }

Result<std::unique_ptr<platform::vfs::File>> EmbeddedFS::Open(std::string_view name) const {
  // The slash in front puts a relative name under the map's absolute keys, so "release" is looked
  // up as "/release".
  std::string path = platform::vfs::CleanPath(std::string("/").append(name));
  auto it = entries_.find(path);
  if (it == entries_.end()) return platform::PathError("open", path, platform::ErrNotExist);
  const FileInfoPtr& entry = it->second;
  if (auto file = std::dynamic_pointer_cast<const EmbeddedCompressedFileInfo>(entry)) {
    auto gr = platform::GzipReader::New(file->compressed_content());
    if (!gr) {
      // The bytes are the program's own, so a failure here is a broken build and not something a
      // caller could handle.
      platform::Panic("unexpected error reading own gzip compressed bytes: " + gr.error().Message());
    }
    return std::make_unique<EmbeddedCompressedFile>(file, std::move(*gr));
  }
  if (auto dir = std::dynamic_pointer_cast<const EmbeddedDirInfo>(entry)) {
    return std::make_unique<EmbeddedDir>(dir);
  }
  platform::Panic(Sprintf("unexpected type %T", platform::TypeOf(*entry)));
}

ReadResult EmbeddedCompressedFile::Read(std::span<char> buffer) {
  // The decompressor only goes forward, so a target behind it means starting over: after 100
  // bytes, a Seek to 40 resets it and the loop below discards 40.
  if (seek_pos_ < gr_pos_) {
    if (auto ok = gr_->Reset(); !ok) return {0, ok.error()};
    gr_pos_ = 0;
  }
  if (gr_pos_ < seek_pos_) {
    std::array<char, 4096> scratch;
    while (gr_pos_ < seek_pos_) {
      auto want = static_cast<size_t>(std::min<std::int64_t>(seek_pos_ - gr_pos_, scratch.size()));
      ReadResult skipped = gr_->Read(std::span<char>(scratch.data(), want));
      gr_pos_ += static_cast<std::int64_t>(skipped.count);
      // An error counts only while the target is still ahead, so a position past the end comes
      // back as the decompressor's error with no bytes.
      if (gr_pos_ < seek_pos_ && skipped.err) return {0, skipped.err};
    }
  }
  ReadResult r = gr_->Read(buffer);
  gr_pos_ += static_cast<std::int64_t>(r.count);
  // With both offsets equal, the next sequential Read neither resets nor skips, and kSeekCurrent
  // counts from the end of this read.
  seek_pos_ = gr_pos_;
  return r;
}

Result<std::int64_t> EmbeddedCompressedFile::Seek(std::int64_t offset, int whence) {
  switch (whence) {
    case platform::vfs::kSeekStart:
      seek_pos_ = offset;
      break;
    case platform::vfs::kSeekCurrent:
      seek_pos_ += offset;
      break;
    case platform::vfs::kSeekEnd:
      seek_pos_ = info_->Size() + offset;
      break;
    default:
      platform::Panic(Sprintf("invalid whence value: %v", whence));
  }
  return seek_pos_;
}

Result<std::vector<FileInfoPtr>> EmbeddedCompressedFile::Readdir(int) {
  return Error(Sprintf("cannot Readdir from file %s", info_->Name()));
}

ReadResult EmbeddedDir::Read(std::span<char>) {
  return {0, Error(Sprintf("cannot Read from directory %s", info_->Name()))};
}

Result<std::int64_t> EmbeddedDir::Seek(std::int64_t offset, int whence) {
  if (offset == 0 && whence == platform::vfs::kSeekStart) {
    pos_ = 0;
    return 0;
  }
  return Error(Sprintf("unsupported Seek in directory %s", info_->Name()));
}

Result<std::vector<FileInfoPtr>> EmbeddedDir::Readdir(int count) {
  const auto& entries = info_->entries();
  // pos_ grows by at most what remains, so this subtraction cannot wrap.
  size_t remaining = entries.size() - pos_;
  // Only a positive count reports the end as ErrEOF; zero or less takes whatever is left, possibly
  // an empty list. Five entries read by twos come as 2, 2, 1, then ErrEOF.
  if (remaining == 0 && count > 0) return platform::ErrEOF;
  size_t n = remaining;
  if (count > 0 && static_cast<size_t>(count) < remaining) n = static_cast<size_t>(count);
  std::vector<FileInfoPtr> out(entries.begin() + static_cast<std::ptrdiff_t>(pos_),
                               entries.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
  pos_ += n;
  return out;
}

}  // namespace release
