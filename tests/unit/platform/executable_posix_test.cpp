#include "platform/base/executable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/env.h"
#include "testkit/matchers.h"
#include "testkit/tempdir.h"

namespace platform::executable {
namespace {

namespace fs = std::filesystem;

// Install layouts around the running test program: links to it in the places
// installers put them, and names that lead to another program.
class ExecutablePath : public ::testing::Test {
 protected:
  void SetUp() override {
    self_ = fs::read_symlink("/proc/self/exe").string();
    // krew: ~/.krew/bin/kubectl-kestrel -> the versioned store entry (absolute link).
    Link(self_, "krew/store/kestrel/v1.5.1/kubectl-kestrel");
    Link(dir_.Path("krew/store/kestrel/v1.5.1/kubectl-kestrel"), "krew/bin/kubectl-kestrel");
    // Homebrew: bin/kubectl-kestrel -> ../Cellar/kestrel/1.5.1/bin/kubectl-kestrel (relative link).
    Link(self_, "brew/Cellar/kestrel/1.5.1/bin/kubectl-kestrel");
    Link("../Cellar/kestrel/1.5.1/bin/kubectl-kestrel", "brew/bin/kubectl-kestrel");
    // Another program of the same name earlier on PATH, and one that is not executable.
    Link("/bin/true", "other/kubectl-kestrel");
    dir_.Write("plain/kubectl-kestrel", "not a program");
  }

  void Link(const std::string& target, const std::string& relative) {
    fs::create_directories(fs::path(dir_.Path(relative)).parent_path());
    fs::create_symlink(target, dir_.Path(relative));
  }

  testkit::TempDir dir_;
  std::string self_;
};

TEST_F(ExecutablePath, NamesTheLinkItWasStartedThrough) {
  const std::string krew = dir_.Path("krew/bin/kubectl-kestrel");
  const std::string brew = dir_.Path("brew/bin/kubectl-kestrel");
  struct Case {
    std::string argv0, path_env, want;
  } cases[] = {
      // kubectl starts a plugin by the path it found on PATH.
      {krew, "", krew},
      {brew, "", brew},
      // Made absolute lexically: no link on the way is resolved.
      {dir_.Path("krew/bin/../bin/./kubectl-kestrel"), "", krew},
      {dir_.Path("brew//bin/kubectl-kestrel"), "", brew},
      // Run by name from a shell: the first match on PATH, when it is this program.
      {"kubectl-kestrel", "/nonexistent:" + dir_.Path("plain") + ":" + dir_.Path("krew/bin"), krew},
      {"kubectl-kestrel", dir_.Path("brew/bin") + ":" + dir_.Path("krew/bin"), brew},
      // No name that leads here: the running executable's own path.
      {"kubectl-kestrel", dir_.Path("other") + ":" + dir_.Path("krew/bin"), self_},
      {"kubectl-kestrel", "/nonexistent", self_},
      {dir_.Path("other/kubectl-kestrel"), "", self_},
      {dir_.Path("missing/kubectl-kestrel"), "", self_},
      {"", dir_.Path("krew/bin"), self_},
  };
  for (const auto& c : cases) {
    auto got = SelfPathFor(c.argv0, c.path_env);
    ASSERT_THAT(got, testkit::Succeeds()) << c.argv0;
    EXPECT_EQ(*got, c.want) << c.argv0 << " with PATH=" << c.path_env;
  }
}

TEST_F(ExecutablePath, RelativeStartIsMadeAbsoluteFromTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_.Path("krew"));
  auto got = SelfPathFor("./bin/kubectl-kestrel", "");
  fs::current_path(before);
  ASSERT_THAT(got, testkit::Succeeds());
  EXPECT_EQ(*got, dir_.Path("krew/bin/kubectl-kestrel"));
}

TEST_F(ExecutablePath, LeadsToSelf) {
  testkit::ScopedEnv env("PATH", dir_.Path("other") + ":" + dir_.Path("brew/bin"));
  EXPECT_TRUE(LeadsToSelf(dir_.Path("krew/bin/kubectl-kestrel")));
  EXPECT_TRUE(LeadsToSelf(self_));
  EXPECT_FALSE(LeadsToSelf(dir_.Path("other/kubectl-kestrel")));
  EXPECT_FALSE(LeadsToSelf(dir_.Path("missing/kubectl-kestrel")));
  // A relative path means something else to kubectl (its kubeconfig's directory).
  EXPECT_FALSE(LeadsToSelf("brew/bin/kubectl-kestrel"));
  EXPECT_FALSE(LeadsToSelf(""));
  // A bare name is what PATH finds first: here the other program.
  EXPECT_FALSE(LeadsToSelf("kubectl-kestrel"));
  env.Set("PATH", dir_.Path("brew/bin"));
  EXPECT_TRUE(LeadsToSelf("kubectl-kestrel"));
}

}  // namespace
}  // namespace platform::executable
