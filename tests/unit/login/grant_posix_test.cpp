// Whether a browser can be reached, as a Linux desktop, an SSH session or WSL tell it:
// openers are shell scripts on PATH.
#include "login/grant.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/format.h"
#include "testkit/env.h"
#include "testkit/matchers.h"
#include "testkit/tempdir.h"

namespace login {
namespace {

using testkit::ScopedEnv;

// BrowserReachHere reads the real environment: every variable it looks at is set or unset
// here, and PATH is a directory of the test's own.
TEST(BrowserReachHere, ReadsTheEnvironment) {
  struct stat st;
  if (::stat("/proc/sys/fs/binfmt_misc/WSLInterop", &st) == 0) GTEST_SKIP() << "runs under WSL";
  testkit::TempDir dir;
  const std::string with_xdg = dir.Write("with/xdg-open", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(with_xdg, std::filesystem::perms::owner_all);
  const std::string with_wslview = dir.Write("wsl/wslview", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(with_wslview, std::filesystem::perms::owner_all);
  // A file of the name that cannot be run is no opener.
  dir.Write("plain/xdg-open", "#!/bin/sh\nexit 0\n");
  std::filesystem::create_directories(dir.Path("empty"));

  using Vars = std::vector<std::pair<std::string, ScopedEnv::Value>>;
  struct Case {
    const char* what;
    Vars vars;
    const char* path;  // under dir
    BrowserReach want;
  } cases[] = {
      {"desktop", {{"DISPLAY", ":0"}}, "with", {.Display = true, .Opener = true}},
      {"Wayland", {{"WAYLAND_DISPLAY", "wayland-0"}}, "with", {.Display = true, .Opener = true}},
      {"SSH", {{"SSH_CONNECTION", "10.0.0.1 50000 10.0.0.2 22"}}, "with", {.SSHSession = true, .Opener = true}},
      {"SSH with a tty only", {{"SSH_TTY", "/dev/pts/3"}}, "empty", {.SSHSession = true}},
      // Exported but empty counts as not set.
      {"empty values", {{"SSH_CONNECTION", ""}, {"DISPLAY", ""}, {"BROWSER", ""}}, "empty", {}},
      {"BROWSER without xdg-open", {{"BROWSER", "firefox"}}, "empty", {.BrowserVar = true, .Opener = true}},
      // A BROWSER of separators and blanks names no command.
      {"BROWSER without a command", {{"BROWSER", " : "}}, "empty", {}},
      {"xdg-open that cannot run", {}, "plain", {}},
      {"WSL with wslview", {{"WSL_DISTRO_NAME", "Ubuntu"}}, "wsl", {.Opener = true}},
      {"WSL without an opener", {{"WSL_DISTRO_NAME", "Ubuntu"}}, "empty", {}},
      {"wslview outside WSL", {}, "wsl", {}},
  };
  for (const Case& c : cases) {
    ScopedEnv env({{"SSH_CONNECTION", std::nullopt},
                   {"SSH_TTY", std::nullopt},
                   {"DISPLAY", std::nullopt},
                   {"WAYLAND_DISPLAY", std::nullopt},
                   {"BROWSER", std::nullopt},
                   {"WSL_DISTRO_NAME", std::nullopt},
                   {"PATH", dir.Path(c.path)}});
    for (const auto& [name, value] : c.vars) env.Change(name, value);
    const BrowserReach got = BrowserReachHere();
    EXPECT_EQ(got.SSHSession, c.want.SSHSession) << c.what;
    EXPECT_EQ(got.Display, c.want.Display) << c.what;
    EXPECT_EQ(got.BrowserVar, c.want.BrowserVar) << c.what;
    EXPECT_EQ(got.Opener, c.want.Opener) << c.what;
  }
}

}  // namespace
}  // namespace login
