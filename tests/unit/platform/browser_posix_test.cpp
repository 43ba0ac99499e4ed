#include "platform/base/browser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/executable.h"
#include "testkit/env.h"
#include "testkit/matchers.h"
#include "testkit/tempdir.h"

namespace platform::browser {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testkit::FailsWithMessage;
using testkit::ScopedEnv;
using testkit::Succeeds;

// Openers on a PATH of the test's own that write the arguments they were given, one a
// line, to NAME.args beside them and end with their own exit status.
class BrowserOpeners : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat st;
    if (::stat("/proc/sys/fs/binfmt_misc/WSLInterop", &st) == 0) GTEST_SKIP() << "runs under WSL";
    fs::create_directories(dir_.Path("bin"));
    // Everything a shell would act on, "%s" too: none of it may be read as anything
    // but the URL.
    // The test's PATH holds only its openers: touch is named by its full path.
    const std::string touch = executable::LookPath("touch").value_or("/usr/bin/touch");
    url_ = "https://idp.example/authorize?a=1&b=2;c='x' \"y\" $(" + touch + " " + dir_.Path("dollar") + ") `" + touch +
           " " + dir_.Path("backtick") + "` %s |z";
  }

  void TearDown() override {
    EXPECT_FALSE(fs::exists(dir_.Path("dollar"))) << "a shell ran $(...) of the URL";
    EXPECT_FALSE(fs::exists(dir_.Path("backtick"))) << "a shell ran `...` of the URL";
  }

  // An opener NAME that exits with `status`, after printing `says` when given.
  void Opener(const std::string& name, int status, const std::string& says = "") {
    const std::string path = dir_.Write("bin/" + name, "#!/bin/sh\nprintf '%s\\n' \"$@\" >\"$0.args\"\n" +
                                                           (says.empty() ? "" : "echo " + says + "\n") + "exit " +
                                                           std::to_string(status) + "\n");
    fs::permissions(path, fs::perms::owner_all);
  }

  // The arguments NAME was run with, or nullopt when it never ran.
  std::optional<std::vector<std::string>> Ran(const std::string& name) {
    const std::string args = dir_.Path("bin/" + name + ".args");
    if (!fs::exists(args)) return std::nullopt;
    std::vector<std::string> lines;
    const std::string text = testkit::ReadFile(args);
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  // The environment of one case: PATH holds only the test's openers, and nothing of the
  // machine's browser settings or WSL is seen.
  ScopedEnv Env(std::optional<std::string> browser, bool wsl) {
    return ScopedEnv({{"PATH", dir_.Path("bin")},
                      {"BROWSER", std::move(browser)},
                      {"WSL_DISTRO_NAME", wsl ? ScopedEnv::Value("Ubuntu") : std::nullopt}});
  }

  testkit::TempDir dir_;
  std::string url_;
};

using Argv = std::vector<std::string>;

TEST_F(BrowserOpeners, BROWSERCommandsInOrderUntilOneSucceeds) {
  Opener("fails", 3);
  Opener("opens", 0);
  Opener("never", 0);
  Opener("xdg-open", 0);
  ScopedEnv env = Env("fails --first:opens --url=<%s>#%s --x:never %s", false);
  EXPECT_THAT(OpenURL(url_), Succeeds());
  EXPECT_EQ(Ran("fails"), Argv({"--first", url_}));
  EXPECT_EQ(Ran("opens"), Argv({"--url=<" + url_ + ">#" + url_, "--x"}));
  EXPECT_EQ(Ran("never"), std::nullopt);
  EXPECT_EQ(Ran("xdg-open"), std::nullopt);
}

TEST_F(BrowserOpeners, BlanksAndEmptyCommandsOfBROWSERAreSkipped) {
  Opener("opens", 0);
  ScopedEnv env = Env(": :\t opens\t-a  b :", false);
  EXPECT_THAT(OpenURL(url_), Succeeds());
  EXPECT_EQ(Ran("opens"), Argv({"-a", "b", url_}));
}

TEST_F(BrowserOpeners, AfterBROWSERTheWindowsBrowserUnderWSLThenXdgOpen) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int>> openers;  // on PATH, with their status
    ScopedEnv::Value browser;
    bool wsl;
    std::vector<std::pair<std::string, Argv>> ran;  // in the order they must run
  } cases[] = {
      {"xdg-open", {{"xdg-open", 0}, {"wslview", 0}}, std::nullopt, false, {{"xdg-open", {url_}}}},
      {"wslview", {{"wslview", 0}, {"rundll32.exe", 0}, {"xdg-open", 0}}, std::nullopt, true, {{"wslview", {url_}}}},
      {"rundll32.exe without wslview",
       {{"rundll32.exe", 0}, {"xdg-open", 0}},
       std::nullopt,
       true,
       {{"rundll32.exe", {"url.dll,FileProtocolHandler", url_}}}},
      {"each failure falls through",
       {{"fails", 1}, {"wslview", 2}, {"xdg-open", 0}},
       "fails",
       true,
       {{"fails", {url_}}, {"wslview", {url_}}, {"xdg-open", {url_}}}},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_.Path("bin"));
    fs::create_directories(dir_.Path("bin"));
    for (const auto& [name, status] : c.openers) Opener(name, status);
    ScopedEnv env = Env(c.browser, c.wsl);
    EXPECT_THAT(OpenURL(url_), Succeeds()) << c.what;
    for (const auto& [name, status] : c.openers) {
      std::optional<Argv> want;
      for (const auto& [ran, argv] : c.ran) {
        if (ran == name) want = argv;
      }
      EXPECT_EQ(Ran(name), want) << c.what << ": " << name;
    }
    // The order they ran in is the order Openers lists them in.
    std::vector<std::vector<std::string>> want_order;
    for (const auto& [name, argv] : c.ran) {
      Argv full = {name};
      full.insert(full.end(), argv.begin(), argv.end());
      want_order.push_back(full);
    }
    std::vector<std::vector<std::string>> listed = Openers(url_);
    listed.resize(std::min(listed.size(), want_order.size()));
    EXPECT_EQ(listed, want_order) << c.what;
  }
}

TEST_F(BrowserOpeners, OutputGoesToStandardError) {
  Opener("xdg-open", 0, "opened");
  ScopedEnv env = Env(std::nullopt, false);
  // This process's standard output and error, to files for the call.
  const std::string out = dir_.Path("stdout"), err = dir_.Path("stderr");
  const int saved_out = ::dup(STDOUT_FILENO), saved_err = ::dup(STDERR_FILENO);
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(out_fd, STDOUT_FILENO);
  ::dup2(err_fd, STDERR_FILENO);
  Result<> opened = OpenURL(url_);
  ::dup2(saved_out, STDOUT_FILENO);
  ::dup2(saved_err, STDERR_FILENO);
  for (int fd : {saved_out, saved_err, out_fd, err_fd}) ::close(fd);
  EXPECT_THAT(opened, Succeeds());
  EXPECT_EQ(testkit::ReadFile(out), "");
  EXPECT_EQ(testkit::ReadFile(err), "opened\n");
}

TEST_F(BrowserOpeners, FailsNamingEveryFailure) {
  Opener("fails", 3);
  Opener("xdg-open", 4);
  Opener("wslview", 5);
  const std::string killed = dir_.Write("bin/killed", "#!/bin/sh\nkill -9 $$\n");
  fs::permissions(killed, fs::perms::owner_all);
  {
    ScopedEnv env = Env("fails:" + dir_.Path("missing") + " %s:killed", true);
    EXPECT_THAT(OpenURL(url_), FailsWithMessage("fails: exit status 3; exec: \"" + dir_.Path("missing") +
                                                "\": no such file or directory; killed: signal 9; wslview: "
                                                "exit status 5; xdg-open: exit status 4"));
  }
  fs::remove_all(dir_.Path("bin"));
  fs::create_directories(dir_.Path("bin"));
  for (bool wsl : {false, true}) {
    ScopedEnv env = Env(std::nullopt, wsl);
    EXPECT_THAT(Openers(url_), ::testing::IsEmpty());
    EXPECT_THAT(OpenURL(url_), FailsWithMessage(HasSubstr("no browser opener"))) << wsl;
  }
}

}  // namespace
}  // namespace platform::browser
