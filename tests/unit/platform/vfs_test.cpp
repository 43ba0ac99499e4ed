/*
 * Compares CleanPath's result with a table of expected strings and creates no file: a .. stops at
 * the root, but a relative path keeps what climbs above its start, so a/../../b gives ../b.
 */
#include "platform/base/vfs.h"

#include <gtest/gtest.h>

namespace platform::vfs {
namespace {

TEST(CleanPath, Lexical) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/", "/"},
      {"", "."},
      {"/release/release_notes", "/release/release_notes"},
      {"//release/./x/../release_notes", "/release/release_notes"},
      {"/release/", "/release"},
      {"/../..", "/"},
      {"/a/b/../../..", "/"},
      {"a/../../b", "../b"},
      {"./a//b/", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace platform::vfs
