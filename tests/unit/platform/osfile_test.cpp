/*
 * Tests capped file reads, the check that a file is private to its owner, removal, and the
 * splitting of a path into directory and name. Files live in a temporary directory, and results
 * are judged by their data or by the kind and text of the error. The private-file test follows one
 * file through its life: written, read back with its metadata, checked and removed.
 */
#include "platform/base/osfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/matchers.h"
#include "testkit/tempdir.h"

namespace platform::osfile {
namespace {

using ::testing::HasSubstr;
using testkit::FailsWith;
using testkit::FailsWithMessage;
using testkit::Succeeds;

TEST(OsFile, ReadStopsAtTheCap) {
  testkit::TempDir dir;
  const std::string file = dir.Write("config", std::string(100, 'x'));
  // The cap is inclusive: 100 bytes pass with a cap of 100, while a cap of 99 is an error and not
  // a shortened read.
  ASSERT_THAT(ReadFile(file, 100), Succeeds());
  EXPECT_EQ(ReadFile(file, 100)->size(), 100u);
  EXPECT_THAT(ReadFile(file, 99), FailsWithMessage("read " + file + ": larger than the limit of 99 bytes"));
  EXPECT_THAT(ReadFileNoFollow(file, 99), FailsWithMessage("read " + file + ": larger than the limit of 99 bytes"));
  EXPECT_THAT(ReadFile(dir.Path("missing"), 10), FailsWith(ErrNotExist));
  EXPECT_THAT(ReadRegularFile(dir.Path("missing"), 10), FailsWith(ErrNotExist));
}

// What this program writes for itself alone passes the check it makes before reading
// secrets back; a directory in a file's place does not.
TEST(OsFile, PrivateFilesAreTheOwnersAlone) {
  testkit::TempDir dir;
  const std::string file = dir.Path("tokens");
  ASSERT_THAT(WriteFile(file, "secret", Access::kPrivate), Succeeds());
  auto read = ReadRegularFile(file, 100);
  ASSERT_THAT(read, Succeeds());
  EXPECT_EQ(read->data, "secret");
  EXPECT_TRUE(read->info.IsRegular() && read->info.mine && read->info.owner_only);
  // The check must accept both the metadata that came with the read and a separate Lstat of the
  // path.
  EXPECT_THAT(CheckPrivateFile(file, read->info), Succeeds());
  EXPECT_THAT(CheckPrivateFile(file, *Lstat(file)), Succeeds());

  EXPECT_THAT(ReadRegularFile(dir.path().string(), 100), FailsWithMessage(HasSubstr("is not a regular file")));
  EXPECT_THAT(CheckPrivateFile(dir.path().string(), *Lstat(dir.path().string())),
              FailsWithMessage(dir.path().string() + " is not a regular file"));

  EXPECT_THAT(Remove(file), Succeeds());
  EXPECT_FALSE(Exists(file));
  EXPECT_THAT(Lstat(file), FailsWith(ErrNotExist));
  EXPECT_THAT(Stat(file), FailsWith(ErrNotExist));
  // Removing a missing file is reported, not taken as success.
  EXPECT_THAT(Remove(file), FailsWith(ErrNotExist));
  EXPECT_THAT(Remove(file), FailsWithMessage("remove " + file + ": no such file or directory"));
}

TEST(OsFile, DirOfAndBaseOf) {
  // A bare name lies in ".", and a file in the root keeps the slash: "/config" gives "/", not an
  // empty string.
  struct Case {
    const char *path, *dir, *base;
  } cases[] = {{"/home/u/.kube/config", "/home/u/.kube", "config"},
               {"config", ".", "config"},
               {"/config", "/", "config"},
               {"a/b", "a", "b"}};
  for (const Case& c : cases) {
    EXPECT_EQ(DirOf(c.path), c.dir) << c.path;
    EXPECT_EQ(BaseOf(c.path), c.base) << c.path;
  }
}

}  // namespace
}  // namespace platform::osfile
