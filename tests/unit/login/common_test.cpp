/*
 * Pins how a lifetime in seconds is put into words, and how one environment variable decides which
 * command and arguments go into a kubeconfig.
 */
#include "login/common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/env.h"
#include "testkit/matchers.h"

namespace login {
namespace {

TEST(SecondsToHrsMinSecsTest, Table) {
  struct Case {
    std::int32_t in;
    const char* want;
  } cases[] = {
      {0, ""},
      {59, "59 sec(s)"},
      {120, "2 min(s)"},
      {3600, "1 hr(s)"},
      {43200, "12 hr(s)"},
      {3661, "1 hr(s) 1 min(s) 1 sec(s)"},
      {3601, "1 hr(s) 1 sec(s)"},
      {-61, "-1 min(s) -1 sec(s)"},
  };
  // Parts that are zero are dropped, so 3601 has no minutes. The sign goes on each part: -61
  // splits into -1 minute and -1 second.
  for (const auto& c : cases) EXPECT_EQ(SecondsToHrsMinSecs(c.in), c.want) << c.in;
}

TEST(GetExecutablePathTest, BrambleWhenVariablePresentEvenEmpty) {
  testkit::ScopedEnv env;
  for (const char* value : {"", "1"}) {
    env.Set("BRAMBLE_AUTH_PLUGIN", value);
    auto p = GetExecutablePath();
    ASSERT_THAT(p, testkit::Succeeds());
    EXPECT_EQ(*p, "bramble");
    EXPECT_EQ(ExecCommandArgs(), (std::vector<std::string>{"kestrel", "auth"})) << value;
  }
  env.Unset("BRAMBLE_AUTH_PLUGIN");
  auto p = GetExecutablePath();
  ASSERT_THAT(p, testkit::Succeeds());
  EXPECT_TRUE(std::filesystem::path(*p).is_absolute());
  // Compares the files themselves, so a differently spelled path to the running test binary still
  // passes.
  EXPECT_TRUE(std::filesystem::equivalent(*p, "/proc/self/exe"));
  EXPECT_TRUE(ExecCommandArgs().empty());
}

}  // namespace
}  // namespace login
