#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/browser.h"
#include "testkit/env.h"
#include "testkit/matchers.h"
#include "testkit/self_child.h"
#include "testkit/tempdir.h"

namespace platform::browser {
namespace {

namespace fs = std::filesystem;
using testkit::FailsWithMessage;
using testkit::ScopedEnv;
using testkit::Succeeds;

// An opener named "opener" on a PATH of the test's own: the test program itself, which
// records the arguments it was given.
class BrowserOpenersWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.Path("bin"));
    fs::copy_file(testkit::ThisProgram(), dir_.Path("bin/opener.exe"));
  }

  std::string Records(const std::string& name) {
    return std::string("opener ") + testkit::kSelfChildFlag + " record " + dir_.Path(name);
  }
  std::vector<std::string> Recorded(const std::string& name) {
    std::vector<std::string> args;
    const std::string text = testkit::ReadFile(dir_.Path(name));
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\0', start);
      args.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return args;
  }

  testkit::TempDir dir_;
};

TEST_F(BrowserOpenersWindows, BROWSERCommandsAreSplitAtSemicolonsAndGetTheURLAsOneArgument) {
  // Everything cmd.exe would act on; none of it may be read as anything but the URL.
  const std::string url = "https://idp.example/authorize?a=1&b=2|c^d<e>f \"g\" %PATH% !x! 'h'";
  ScopedEnv env({{"PATH", dir_.Path("bin")},
                 {"BROWSER", "opener " + std::string(testkit::kSelfChildFlag) + " exit 4; ;" + Records("first") +
                                 " --url=%s;" + Records("never")}});
  EXPECT_THAT(OpenURL(url), Succeeds());
  EXPECT_EQ(Recorded("first"), std::vector<std::string>({"--url=" + url}));
  EXPECT_FALSE(fs::exists(dir_.Path("never")));
}

TEST_F(BrowserOpenersWindows, TheSystemHandlerComesLastAndTakesOnlyWebAddresses) {
  ScopedEnv env({{"PATH", dir_.Path("bin")}, {"BROWSER", std::nullopt}});
  EXPECT_THAT(Openers("https://idp.example/"), ::testing::IsEmpty());
  EXPECT_TRUE(HaveOpener());
  env.Set("BROWSER", "opener " + std::string(testkit::kSelfChildFlag) + " exit 4");
  // A program's path must never reach the handler, which would run it.
  EXPECT_THAT(OpenURL("file:///C:/Windows/System32/calc.exe"),
              FailsWithMessage("opener: exit status 4; the system's URL handler opens only http and https URLs"));
  EXPECT_THAT(OpenURL("C:\\Windows\\System32\\calc.exe"),
              FailsWithMessage("opener: exit status 4; the system's URL handler opens only http and https URLs"));
}

}  // namespace
}  // namespace platform::browser
