// The program's embedded tree, with the release notes compressed at build time.
#include "release/embedfs.h"

namespace release {

namespace generated {
extern const unsigned char kReleaseNotesGz[];
extern const size_t kReleaseNotesGzSize;
// The length after decompression, which the entry reports as its Size; ReadFile sizes its buffer
// from it, so too small a value would cut the text short.
extern const std::int64_t kReleaseNotesSize;
}  // namespace generated

namespace {

// 2024-04-22 15:30:25 UTC plus the given nanoseconds.
Time Stamp(std::int64_t nanos) {
  using namespace std::chrono;
  return sys_days{year{2024} / April / 22} + hours{15} + minutes{30} + seconds{25} + nanoseconds{nanos};
}

EmbeddedFS Build() {
  auto notes = std::make_shared<const EmbeddedCompressedFileInfo>(
      "release_notes", Stamp(120782116),
      std::span<const unsigned char>(generated::kReleaseNotesGz, generated::kReleaseNotesGzSize),
      generated::kReleaseNotesSize);
  // Built from the leaf up, as a directory takes its children when constructed. The map holds the
  // same objects, so Readdir and Open give the same entry.
  auto release = std::make_shared<const EmbeddedDirInfo>("release", Stamp(553825354), std::vector<FileInfoPtr>{notes});
  auto root = std::make_shared<const EmbeddedDirInfo>("/", Stamp(553825354), std::vector<FileInfoPtr>{release});
  return EmbeddedFS({{"/", root}, {"/release", release}, {"/release/release_notes", notes}});
}

}  // namespace

const EmbeddedFS& ReleaseFS() {
  // Initialised once, even when threads make the first call together.
  static const EmbeddedFS fs = Build();
  return fs;
}

}  // namespace release
