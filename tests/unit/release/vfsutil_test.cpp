/*
 * Checks that ReadFile returns a whole file as text, closes the file on success and on failure,
 * and names the step that failed. The embedded release notes serve as a real input, and a fake
 * file system supplies short reads and errors at a chosen step.
 */
#include "release/vfsutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "release/embedfs.h"
#include "testkit/matchers.h"

namespace release {
namespace {

using ::testing::Not;
using testkit::FailsWith;
using testkit::FailsWithMessage;
using testkit::Succeeds;

using platform::Error;
using platform::Result;
namespace vfs = platform::vfs;

TEST(ReadFile, WholeReleaseNotes) {
  auto text = ReadFile(release::ReleaseFS(), "release/release_notes");
  ASSERT_THAT(text, Succeeds());
  EXPECT_TRUE(text->starts_with("Version v1.5.1:\n"));
  EXPECT_TRUE(text->ends_with("\n"));
  // A NUL would point to a buffer sized in advance and not completely filled.
  EXPECT_EQ(text->find('\0'), std::string::npos);
}

// A file system whose single file fails at a chosen step and hands out data in tiny
// pieces, as a decompressor may.
class FaultyFS : public vfs::FileSystem {
 public:
  enum class Fail { kNone, kStat, kRead };
  explicit FaultyFS(Fail fail) : fail_(fail) {}

  Result<std::unique_ptr<vfs::File>> Open(std::string_view name) const override {
    if (name != "f") return Error("no such thing");
    // The file gets a reference to closed_, so its Close is visible through the file system after
    // ReadFile has destroyed the file. The file system must therefore outlive its files.
    return std::unique_ptr<vfs::File>(new FaultyFile(fail_, closed_));
  }
  bool closed() const { return closed_; }

 private:
  class FaultyFile : public vfs::File {
   public:
    FaultyFile(Fail fail, bool& closed) : fail_(fail), closed_(closed) {}
    // One byte is delivered per call however large the buffer is, and the end comes as a separate
    // read with count 0. The buffer must hold at least one byte when data remains.
    vfs::ReadResult Read(std::span<char> buffer) override {
      if (fail_ == Fail::kRead) return {0, Error("disk on fire")};
      if (pos_ == data_.size()) return {0, platform::ErrEOF};
      buffer[0] = data_[pos_++];
      return {1, std::nullopt};
    }
    Result<std::int64_t> Seek(std::int64_t, int) override { return 0; }
    Result<> Close() override {
      closed_ = true;
      return {};
    }
    Result<std::vector<vfs::FileInfoPtr>> Readdir(int) override { return Error("no"); }
    Result<vfs::FileInfoPtr> Stat() override {
      if (fail_ == Fail::kStat) return Error("stat broke");
      // This type is borrowed to carry a name and the size 3; its compressed data is empty because
      // Read above supplies the content.
      return vfs::FileInfoPtr(std::make_shared<const release::EmbeddedCompressedFileInfo>(
          "f", vfs::Time{}, std::span<const unsigned char>(), static_cast<std::int64_t>(data_.size())));
    }

   private:
    Fail fail_;
    bool& closed_;
    std::string data_ = "abc";
    size_t pos_ = 0;
  };
  Fail fail_;
  // Mutable because Open is const yet hands out a writable reference to it.
  mutable bool closed_ = false;
};

TEST(ReadFile, ShortReadsStillFillTheBuffer) {
  FaultyFS fs(FaultyFS::Fail::kNone);
  auto text = ReadFile(fs, "f");
  ASSERT_THAT(text, Succeeds());
  EXPECT_EQ(*text, "abc");
  EXPECT_TRUE(fs.closed());
}

TEST(ReadFile, ErrorsAndClosing) {
  auto missing = ReadFile(FaultyFS(FaultyFS::Fail::kNone), "g");
  EXPECT_THAT(missing, FailsWithMessage("failed to open file: no such thing"));

  FaultyFS stat_fails(FaultyFS::Fail::kStat);
  auto stat = ReadFile(stat_fails, "f");
  EXPECT_THAT(stat, FailsWithMessage("failed to stat file: stat broke"));
  // The file was opened before Stat failed, so it still has to be closed.
  EXPECT_TRUE(stat_fails.closed());

  FaultyFS read_fails(FaultyFS::Fail::kRead);
  auto read = ReadFile(read_fails, "f");
  EXPECT_THAT(read, FailsWithMessage("failed to read file: disk on fire"));
  EXPECT_TRUE(read_fails.closed());

  auto missing_embedded = ReadFile(release::ReleaseFS(), "nope");
  ASSERT_THAT(missing_embedded, FailsWithMessage("failed to open file: open /nope: file does not exist"));
  // %v keeps only the text of the cause.
  EXPECT_THAT(missing_embedded, Not(FailsWith(platform::ErrNotExist)));
}

}  // namespace
}  // namespace release
