#include "entries/exec_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/env.h"
#include "testkit/files.h"
#include "testkit/matchers.h"

namespace entries {
namespace {

TEST(GetExecutablePathTest, BrambleWhenVariablePresentEvenEmpty) {
  testkit::ScopedEnv env;
  for (const char* value : {"", "1"}) {
    if (*value == '\0' && !testkit::EnvHoldsEmptyValues()) continue;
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
  EXPECT_TRUE(std::filesystem::equivalent(*p, testkit::ThisProgram()));
  EXPECT_TRUE(ExecCommandArgs().empty());
}

}  // namespace
}  // namespace entries
