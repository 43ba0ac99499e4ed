#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/base/executable.h"
#include "testkit/env.h"
#include "testkit/matchers.h"
#include "testkit/self_child.h"
#include "testkit/tempdir.h"

namespace platform::executable {
namespace {

namespace fs = std::filesystem;

std::string SelfDirectory() { return fs::path(testkit::ThisProgram()).parent_path().string(); }

// Names around the running test program: hard links to it where an installer would put
// it and in the working directory, and a copy of it (another program of the same name).
class ExecutablePathWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    self_ = testkit::ThisProgram();
    for (const char* d : {"bin", "other", "cwd", "dir;semi"}) fs::create_directories(dir_.Path(d));
    fs::create_hard_link(self_, dir_.Path("bin/kubectl-kestrel.exe"));
    fs::copy_file(self_, dir_.Path("other/kubectl-kestrel.exe"));
    fs::create_hard_link(self_, dir_.Path("cwd/kubectl-kestrel.exe"));
    dir_.Write("dir;semi/tool.com", "");
    before_ = fs::current_path();
    fs::current_path(dir_.Path("cwd"));
  }
  void TearDown() override { fs::current_path(before_); }

  std::string Win(const std::string& relative) { return fs::path(dir_.Path(relative)).make_preferred().string(); }

  // On the test program's own volume, which a hard link cannot leave. (Wine shows one
  // file system as several drives, each with a volume of its own.)
  testkit::ScopedEnv temp_{{"TMP", SelfDirectory()}, {"TEMP", SelfDirectory()}};
  testkit::TempDir dir_;
  std::string self_;
  fs::path before_;
};

TEST_F(ExecutablePathWindows, LookPathSplitsAtSemicolonsAddsExtensionsAndSkipsTheWorkingDirectory) {
  const std::string bin = Win("bin"), other = Win("other");
  struct Case {
    std::string name, path_env;
    std::optional<std::string> want;
  } cases[] = {
      {"kubectl-kestrel", ";" + bin + ";" + other, bin + "\\kubectl-kestrel.exe"},
      {"kubectl-kestrel.exe", other + "\\;" + bin, other + "\\kubectl-kestrel.exe"},
      {"tool", "\"" + Win("dir;semi") + "\";" + bin, Win("dir;semi") + "\\tool.com"},
      {"tool", Win("dir;semi"), std::nullopt},
      // Neither an empty element nor "." brings in the working directory's program.
      {"kubectl-kestrel", ";", std::nullopt},
      {"kubectl-kestrel", "", std::nullopt},
      {"kubectl-kestrel", Win("missing"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(LookPath(c.name, c.path_env), c.want) << c.name << " on " << c.path_env;
}

TEST_F(ExecutablePathWindows, NamesThePathItWasStartedThrough) {
  const std::string link = Win("bin/kubectl-kestrel.exe");
  struct Case {
    std::string argv0, path_env, want;
  } cases[] = {
      {link, "", link},
      // As a shell passes it: without ".exe", with '/' and "..".
      {Win("bin/kubectl-kestrel"), "", link},
      {dir_.Path("other/../bin/kubectl-kestrel.exe"), "", link},
      {"kubectl-kestrel", Win("bin"), link},
      // Names that lead to another program, or nowhere: the running program's own path.
      {"kubectl-kestrel", Win("other") + ";" + Win("bin"), self_},
      {Win("other/kubectl-kestrel.exe"), "", self_},
      {Win("missing/kubectl-kestrel.exe"), "", self_},
      {"", Win("bin"), self_},
  };
  for (const Case& c : cases) {
    auto got = SelfPathFor(c.argv0, c.path_env);
    ASSERT_THAT(got, testkit::Succeeds()) << c.argv0;
    EXPECT_EQ(*got, c.want) << c.argv0 << " with PATH=" << c.path_env;
  }
  auto relative = SelfPathFor("..\\bin\\kubectl-kestrel.exe", "");
  ASSERT_THAT(relative, testkit::Succeeds());
  EXPECT_EQ(*relative, link);
}

TEST_F(ExecutablePathWindows, LeadsToSelf) {
  testkit::ScopedEnv env("PATH", Win("other") + ";" + Win("bin"));
  EXPECT_TRUE(LeadsToSelf(Win("bin/kubectl-kestrel.exe")));
  EXPECT_TRUE(LeadsToSelf(dir_.Path("bin/kubectl-kestrel.exe")));
  EXPECT_TRUE(LeadsToSelf(self_));
  EXPECT_FALSE(LeadsToSelf(Win("other/kubectl-kestrel.exe")));
  EXPECT_FALSE(LeadsToSelf("..\\bin\\kubectl-kestrel.exe"));
  EXPECT_FALSE(LeadsToSelf(""));
  // The working directory is never searched, though its link leads here.
  EXPECT_FALSE(LeadsToSelf("kubectl-kestrel"));
  env.Set("PATH", Win("bin"));
  EXPECT_TRUE(LeadsToSelf("kubectl-kestrel"));
  EXPECT_TRUE(LeadsToSelf("kubectl-kestrel.exe"));
}

}  // namespace
}  // namespace platform::executable
