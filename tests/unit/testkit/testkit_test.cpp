// The kit's own promises: matchers that can fail, environment that comes back, and
// directories that go away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/base/filelock.h"
#include "testkit/env.h"
#include "testkit/files.h"
#include "testkit/matchers.h"
#include "testkit/tempdir.h"

namespace testkit {
namespace {

using ::testing::Not;
using ::testing::StartsWith;

// Each matcher is tried on a value it accepts and on one it rejects, because a matcher that
// accepted everything would let other tests pass unnoticed.
TEST(Matchers, EachOneCanFail) {
  const platform::Error sentinel("sentinel");
  const platform::Result<int> ok = 1;
  // Wrap takes the complete message plus the cause. This error and the next therefore read the
  // same, and only this one carries the sentinel.
  const platform::Result<int> wrapped = platform::Error::Wrap("context: sentinel", sentinel);
  const platform::Result<> other = platform::Error("context: sentinel");

  EXPECT_THAT(ok, Succeeds());
  EXPECT_THAT(wrapped, Not(Succeeds()));

  EXPECT_THAT(wrapped, FailsWith(sentinel));
  EXPECT_THAT(other, Not(FailsWith(sentinel)));  // the same text is not the same error
  EXPECT_THAT(ok, Not(FailsWith(sentinel)));

  EXPECT_THAT(wrapped, FailsWithMessage("context: sentinel"));
  // A plain string must equal the whole message, so a mere prefix is rejected; partial checks need
  // a matcher such as StartsWith.
  EXPECT_THAT(wrapped, Not(FailsWithMessage("context")));
  EXPECT_THAT(wrapped, FailsWithMessage(StartsWith("context: ")));
  EXPECT_THAT(wrapped, Not(FailsWithMessage(StartsWith("sentinel"))));
  // The wildcard accepts any text, so only the success of ok can make this one not match.
  EXPECT_THAT(ok, Not(FailsWithMessage(::testing::_)));
}

TEST(ScopedEnv, RestoresValuesAndAbsences) {
  detail::SetVar("KESTREL_KIT_SET", "before");
  detail::UnsetVar("KESTREL_KIT_UNSET");
  detail::SetVar("KESTREL_KIT_PREFIXED_A", "a");
  {
    // In this list nullopt means the variable is removed for the scope, which getenv reports as a
    // null pointer, not as an empty string.
    ScopedEnv env({{"KESTREL_KIT_SET", std::nullopt}, {"KESTREL_KIT_UNSET", "now"}});
    EXPECT_EQ(::getenv("KESTREL_KIT_SET"), nullptr);
    EXPECT_STREQ(::getenv("KESTREL_KIT_UNSET"), "now");
    // A second change keeps the first saved value.
    env.Set("KESTREL_KIT_SET", "again").UnsetAllStartingWith("KESTREL_KIT_PREFIXED_");
    EXPECT_STREQ(::getenv("KESTREL_KIT_SET"), "again");
    EXPECT_EQ(::getenv("KESTREL_KIT_PREFIXED_A"), nullptr);
  }
  // This variable was changed twice, first removed and then set to "again", yet it returns to
  // "before", the value from ahead of the first change.
  EXPECT_STREQ(::getenv("KESTREL_KIT_SET"), "before");
  EXPECT_EQ(::getenv("KESTREL_KIT_UNSET"), nullptr);
  EXPECT_STREQ(::getenv("KESTREL_KIT_PREFIXED_A"), "a");
  detail::UnsetVar("KESTREL_KIT_SET");
  detail::UnsetVar("KESTREL_KIT_PREFIXED_A");
}

TEST(TempDir, IsFreshAndGoesAwayWithItsFiles) {
  std::filesystem::path kept;
  {
    TempDir a, b;
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(std::filesystem::is_empty(a.path()));
    // The explicit length keeps the NUL inside the data; built from the bare literal, the string
    // would stop after "x". Write also has to create sub/dir, since the directory was just seen
    // empty.
    const std::string file = a.Write("sub/dir/file", std::string("x\0y", 3));
    EXPECT_EQ(file, a.Path("sub/dir/file"));
    EXPECT_EQ(ReadFile(file), std::string("x\0y", 3));
    kept = a.path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

// The privacy checks of other tests rest on these two: each must be able to fail.
TEST(Files, OwnerOnlyTellsAFileOthersMayUse) {
  TempDir dir;
  const std::string file = dir.Path("private");
  ASSERT_THAT(platform::filelock::Replace(file, "secret"), Succeeds());
  EXPECT_TRUE(OwnerOnly(file));
  LetOthersRead(file);
  EXPECT_FALSE(OwnerOnly(file));
  // A missing file counts as not private, so a privacy check cannot pass because nothing was
  // written.
  EXPECT_FALSE(OwnerOnly(dir.Path("missing")));
}

}  // namespace
}  // namespace testkit
