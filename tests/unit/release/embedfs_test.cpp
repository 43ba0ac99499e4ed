/*
 * Checks a read-only file system compiled into the program, using both the release notes it
 * carries and small instances built by hand. The notes are read back through the decompressor and
 * compared with the text in the source tree, so the embedded copy and that text must agree. One
 * pair of helpers opens and drains files, while another makes inputs that the real data does not
 * hold. Three kinds of failure are kept apart: ordinary errors with exact messages, a
 * decompression error during a read, and defects that end the process.
 */
#include "release/embedfs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <sstream>

#include "platform/base/format.h"
#include "testkit/matchers.h"

namespace release {
namespace {

using testkit::FailsWith;
using testkit::FailsWithMessage;

using platform::ErrEOF;
using platform::ErrNotExist;
using platform::vfs::File;
using platform::vfs::FileMode;

// A file that cannot be opened gives an empty string here rather than an error, which is why
// NotesDecompressToTheSourceText asserts that the text is not empty before comparing.
std::string SourceNotes() {
  std::ifstream in(KESTREL_SOURCE_DIR "/src/release/release_notes", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fatal assertions cannot be used in a function that returns a value, so a failed open is recorded
// and null comes back; callers must check for null before they use the file.
std::unique_ptr<File> MustOpen(const EmbeddedFS& fs, const std::string& name) {
  auto f = fs.Open(name);
  EXPECT_TRUE(f) << name << ": " << (f ? "" : f.error().Message());
  return f ? std::move(*f) : nullptr;
}

// Reads with a small buffer so the decompressor is asked many times.
std::string ReadAll(File& f, size_t chunk = 7) {
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    auto r = f.Read(std::span<char>(buf.data(), buf.size()));
    // The bytes are kept before the error is looked at, because a read may deliver its last bytes
    // together with the end.
    out.append(buf.data(), r.count);
    if (r.err) {
      EXPECT_TRUE(platform::Is(*r.err, ErrEOF)) << r.err->Message();
      return out;
    }
  }
}

TEST(EmbeddedFS, OpenCleansNamesAndReportsMissingPaths) {
  const EmbeddedFS& fs = ReleaseFS();
  // The third spelling reduces to the same path: the doubled slash collapses, "." drops out and
  // "x/.." cancels.
  for (const char* name : {"release/release_notes", "/release/release_notes", "//release/./x/../release_notes"}) {
    auto f = MustOpen(fs, name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ((*f->Stat())->Name(), "release_notes");
  }
  auto root = MustOpen(fs, "");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ((*root->Stat())->Name(), "/");

  for (const char* name : {"release_notes", "/nope", "/release/release_notes/"}) {
    auto f = fs.Open(name);
    if (std::string(name) == "/release/release_notes/") {
      EXPECT_TRUE(f);  // a trailing slash is cleaned away
      continue;
    }
    EXPECT_THAT(f, FailsWith(ErrNotExist)) << name;
  }
  // The message carries the cleaned path, so the relative name on the next line is reported with a
  // leading slash.
  EXPECT_THAT(fs.Open("/nope"), FailsWithMessage("open /nope: file does not exist"));
  EXPECT_THAT(fs.Open("release_notes"), FailsWithMessage("open /release_notes: file does not exist"));
}

TEST(EmbeddedFS, NotesDecompressToTheSourceText) {
  auto f = MustOpen(ReleaseFS(), "/release/release_notes");
  ASSERT_NE(f, nullptr);
  std::string want = SourceNotes();
  ASSERT_FALSE(want.empty());
  // Stat gives the decompressed length, not the number of compressed bytes stored.
  EXPECT_EQ((*f->Stat())->Size(), static_cast<std::int64_t>(want.size()));
  EXPECT_EQ(ReadAll(*f), want);
  // After the end, reads keep reporting the end.
  char c;
  auto again = f->Read(std::span<char>(&c, 1));
  EXPECT_EQ(again.count, 0u);
  EXPECT_TRUE(platform::Is(again.err, ErrEOF));
}

TEST(EmbeddedFS, SeekIsLazyAndRestartsBackwards) {
  std::string want = SourceNotes();
  auto f = MustOpen(ReleaseFS(), "/release/release_notes");
  ASSERT_NE(f, nullptr);

  // From the end.
  EXPECT_EQ(*f->Seek(-10, platform::vfs::kSeekEnd), static_cast<std::int64_t>(want.size() - 10));
  EXPECT_EQ(ReadAll(*f), want.substr(want.size() - 10));

  // Back to the start after a full read: decompression restarts.
  EXPECT_EQ(*f->Seek(0, platform::vfs::kSeekStart), 0);
  EXPECT_EQ(ReadAll(*f, 4096), want);

  // Relative seeks from the logical position.
  EXPECT_EQ(*f->Seek(5, platform::vfs::kSeekStart), 5);
  // Position 5 plus 3 is 8, so the read below starts at the ninth byte. It may return fewer than
  // six bytes, hence the comparisons by r.count.
  EXPECT_EQ(*f->Seek(3, platform::vfs::kSeekCurrent), 8);
  std::string buf(6, '\0');
  auto r = f->Read(std::span<char>(buf.data(), buf.size()));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(buf.substr(0, r.count), want.substr(8, r.count));
  EXPECT_EQ(*f->Seek(0, platform::vfs::kSeekCurrent), static_cast<std::int64_t>(8 + r.count));
  // Backwards relative seek.
  EXPECT_EQ(*f->Seek(-4, platform::vfs::kSeekCurrent), static_cast<std::int64_t>(4 + r.count));
  r = f->Read(std::span<char>(buf.data(), 2));
  // With six bytes read from position 8, stepping back 4 leads to 8 + 6 - 4 = 10, the offset
  // written here as 4 + 6.
  EXPECT_EQ(buf.substr(0, r.count), want.substr(4 + 6, r.count));

  // Past the end: the skip runs out and the read reports the end with nothing read.
  EXPECT_TRUE(f->Seek(100, platform::vfs::kSeekEnd));
  auto past = f->Read(std::span<char>(buf.data(), buf.size()));
  EXPECT_EQ(past.count, 0u);
  EXPECT_TRUE(platform::Is(past.err, ErrEOF));

  EXPECT_THAT(f->Readdir(1), FailsWithMessage("cannot Readdir from file release_notes"));
  EXPECT_TRUE(f->Close());
}

TEST(EmbeddedFS, DirectoryListingSeekAndErrors) {
  auto dir = MustOpen(ReleaseFS(), "/");
  ASSERT_NE(dir, nullptr);
  auto first = dir->Readdir(1);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0]->Name(), "release");
  EXPECT_TRUE((*first)[0]->IsDir());

  // With no entry left, a positive count reports the end, while a count of zero succeeds with an
  // empty list.
  EXPECT_THAT(dir->Readdir(1), FailsWith(ErrEOF));
  auto none = dir->Readdir(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  EXPECT_EQ(*dir->Seek(0, platform::vfs::kSeekStart), 0);
  auto all = dir->Readdir(-1);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
  // The listing just before consumed the single entry and nothing has rewound since, so this
  // positive count fails.
  auto more = dir->Readdir(5);  // more than remain after a rewind gives all remaining
  EXPECT_FALSE(more);

  // Rewinding to offset 0 from the start is accepted above; another offset is refused, and so is
  // offset 0 from the end.
  EXPECT_THAT(dir->Seek(1, platform::vfs::kSeekStart), FailsWithMessage("unsupported Seek in directory /"));
  EXPECT_THAT(dir->Seek(0, platform::vfs::kSeekEnd), FailsWithMessage("unsupported Seek in directory /"));
  char c;
  auto r = dir->Read(std::span<char>(&c, 1));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Message(), "cannot Read from directory /");
  EXPECT_TRUE(dir->Close());
}

TEST(EmbeddedFS, FileInformation) {
  auto notes_info = *MustOpen(ReleaseFS(), "/release/release_notes")->Stat();
  const auto& notes = *notes_info;
  EXPECT_EQ(notes.Mode(), FileMode{0444});
  EXPECT_FALSE(notes.IsDir());
  EXPECT_EQ(notes.Sys(), nullptr);
  auto release_info = *MustOpen(ReleaseFS(), "/release")->Stat();
  const auto& release = *release_info;
  EXPECT_EQ(release.Name(), "release");
  EXPECT_EQ(release.Size(), 0);
  EXPECT_TRUE(release.Mode().IsDir());
  EXPECT_EQ(release.Mode().Perm(), 0755u);
  EXPECT_TRUE(release.IsDir());
  using namespace std::chrono;
  // Times are compared to the nanosecond, so embedding the entries with new modification times
  // means changing these numbers too.
  EXPECT_EQ(release.ModTime(), sys_days{2024y / April / 22} + 15h + 30min + 25s + 553825354ns);
  EXPECT_EQ(notes.ModTime(), sys_days{2024y / April / 22} + 15h + 30min + 25s + 120782116ns);
}

// Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own. A
// single deflate call with Z_FINISH is enough because deflateBound sizes the output for the whole
// input; the vector is then cut to total_out.
std::vector<unsigned char> Gzip(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::vector<unsigned char> out(deflateBound(&z, text.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(EmbeddedFS, CorruptStreamReportsDecompressorError) {
  static std::vector<unsigned char> data = Gzip(std::string(10000, 'x') + "tail");
  // A gzip trailer is four checksum bytes followed by four length bytes, so the sixth byte from
  // the end lies in the checksum. The compressed data stays decodable and the fault shows up only
  // once the end is reached.
  data[data.size() - 6] ^= 0xff;  // damage the checksum in the trailer
  auto info = std::make_shared<const EmbeddedCompressedFileInfo>("f", platform::vfs::Time{}, data, 10004);
  EmbeddedFS fs({{"/f", info}});
  auto f = MustOpen(fs, "f");
  ASSERT_NE(f, nullptr);
  std::string buf(20000, '\0');
  std::optional<platform::Error> err;
  // The limit of ten reads makes a stream that reports no error fail the assertion below instead
  // of looping for good.
  for (int i = 0; i < 10 && !err; ++i) err = f->Read(std::span<char>(buf.data(), buf.size())).err;
  ASSERT_TRUE(err);
  EXPECT_FALSE(platform::Is(*err, ErrEOF));
  EXPECT_NE(err->Message().find("gzip"), std::string::npos) << err->Message();
}

// A valid FileInfo of a type that EmbeddedFS does not know, for the case where Open must refuse an
// entry by its type.
class OtherInfo : public platform::vfs::FileInfo {
 public:
  std::string Name() const override { return "odd"; }
  std::int64_t Size() const override { return 0; }
  FileMode Mode() const override { return {}; }
  platform::vfs::Time ModTime() const override { return {}; }
  bool IsDir() const override { return false; }
};

// The suite name ends in DeathTest so that GoogleTest runs it ahead of other suites. Each dying
// statement runs in a child process, which leaves the objects here usable afterwards.
TEST(EmbeddedFSDeathTest, DefectsStopTheProcess) {
  static const unsigned char not_gzip[] = "plain text, no gzip header";
  EmbeddedFS bad({{"/bad", std::make_shared<const EmbeddedCompressedFileInfo>(
                               "bad", platform::vfs::Time{}, std::span<const unsigned char>(not_gzip), 3)},
                  {"/odd", std::make_shared<const OtherInfo>()}});
  EXPECT_DEATH((void)bad.Open("bad"), "unexpected error reading own gzip compressed bytes: gzip: invalid header");
  // The ".*" covers the anonymous namespace in the printed type name.
  EXPECT_DEATH((void)bad.Open("odd"), "unexpected type release::.*OtherInfo");
  auto f = MustOpen(ReleaseFS(), "release/release_notes");
  EXPECT_DEATH((void)f->Seek(0, 3), "invalid whence value: 3");
}

}  // namespace
}  // namespace release
