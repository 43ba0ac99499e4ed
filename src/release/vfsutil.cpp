#include "release/vfsutil.h"

#include "platform/base/format.h"

namespace release {

using platform::Errorf;

platform::Result<std::string> ReadFile(const platform::vfs::FileSystem& fs, std::string_view path) {
  auto file = fs.Open(path);
  if (!file) return Errorf("failed to open file: %v", file.error());
  struct Closer {
    platform::vfs::File& f;
    // Everything needed was read or its error returned; a file only read has
    // nothing left to lose on close.
    ~Closer() { (void)f.Close(); }
  } closer{**file};

  auto info = (*file)->Stat();
  if (!info) return Errorf("failed to stat file: %v", info.error());

  std::string buffer(static_cast<size_t>(std::max<std::int64_t>((*info)->Size(), 0)), '\0');
  // A reader may hand back fewer bytes than asked for before the end (a decompressor
  // yields a block at a time), so read until the buffer is full or the data ends.
  size_t filled = 0;
  while (filled < buffer.size()) {
    platform::vfs::ReadResult r = (*file)->Read(std::span<char>(buffer.data() + filled, buffer.size() - filled));
    filled += r.count;
    if (r.err) {
      if (platform::Is(*r.err, platform::ErrEOF)) break;
      return Errorf("failed to read file: %v", *r.err);
    }
    if (r.count == 0) break;
  }
  buffer.resize(filled);
  return buffer;
}

}  // namespace release
