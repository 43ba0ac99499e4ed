#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <map>

#include "platform/base/home.h"
#include "testkit/env.h"
#include "testkit/matchers.h"
#include "testkit/tempdir.h"
#include "unit/platform/win_security.h"

namespace platform::home {
namespace {

namespace fs = std::filesystem;
using testkit::Succeeds;
using testwin::Utf8;

// kubectl's choice among HOME, HOMEDRIVE+HOMEPATH and USERPROFILE, over real folders:
// "home", "drive" (HOMEDRIVE+HOMEPATH) and "profile", each one made, given a
// .kube\config, made read-only or left missing as the case says.
TEST(KubeHome, ClientGosRule) {
  enum State { kUnset, kMissing, kThere, kWithConfig, kReadOnly };
  struct Case {
    const char* name;
    State home, drive, profile;
    const char* want;  // the variable whose folder is chosen
  } cases[] = {
      {"a .kube\\config decides first", kThere, kThere, kWithConfig, "profile"},
      {"HOMEDRIVE+HOMEPATH before USERPROFILE for the config", kUnset, kWithConfig, kWithConfig, "drive"},
      {"HOME before both", kWithConfig, kWithConfig, kWithConfig, "home"},
      {"without a config HOME when it is a folder", kThere, kThere, kThere, "home"},
      {"without a config USERPROFILE before HOMEDRIVE+HOMEPATH", kUnset, kThere, kThere, "profile"},
      {"a missing HOME is passed over", kMissing, kThere, kThere, "profile"},
      {"a read-only HOME is passed over", kReadOnly, kUnset, kThere, "profile"},
      {"none writable: the first that exists", kMissing, kReadOnly, kMissing, "drive"},
      {"none exists: the first that is set", kMissing, kMissing, kMissing, "home"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (testwin::UnderWine() && (c.home == kReadOnly || c.drive == kReadOnly || c.profile == kReadOnly)) {
      continue;  // Wine keeps no read-only attribute on folders
    }
    testkit::TempDir dir;
    std::map<std::string, fs::path> folder;
    testkit::ScopedEnv env;
    for (const auto& [name, state] : {std::pair{"home", c.home}, {"drive", c.drive}, {"profile", c.profile}}) {
      const fs::path p = dir.path() / (std::string(name) + " folder");
      folder[name] = p;
      if (state == kThere || state == kWithConfig || state == kReadOnly) fs::create_directories(p);
      if (state == kWithConfig) {
        fs::create_directories(p / ".kube");
        testkit::WriteFile(p / ".kube" / "config", "");
      }
      if (state == kReadOnly) {
        ASSERT_TRUE(SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_READONLY));
      }
      const std::string value = Utf8(p);
      if (std::string_view(name) == "home") {
        env.Change("HOME", state == kUnset ? testkit::ScopedEnv::Value() : value);
      } else if (std::string_view(name) == "drive") {
        env.Change("HOMEDRIVE", state == kUnset ? testkit::ScopedEnv::Value() : value.substr(0, 2));
        env.Change("HOMEPATH", state == kUnset ? testkit::ScopedEnv::Value() : value.substr(2));
      } else {
        env.Change("USERPROFILE", state == kUnset ? testkit::ScopedEnv::Value() : value);
      }
    }
    auto home = KubeHome();
    ASSERT_THAT(home, Succeeds());
    EXPECT_EQ(*home, Utf8(folder[c.want]));
    for (const auto& [name, p] : folder) SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  testkit::ScopedEnv none(
      {{"HOME", std::nullopt}, {"HOMEDRIVE", std::nullopt}, {"HOMEPATH", std::nullopt}, {"USERPROFILE", std::nullopt}});
  EXPECT_THAT(KubeHome(),
              testkit::FailsWithMessage("none of %HOME%, %HOMEDRIVE%%HOMEPATH% and %USERPROFILE% is defined"));
}

// The AWS tools read ~ as Windows programs do: USERPROFILE, else HOMEDRIVE+HOMEPATH,
// never HOME.
TEST(UserHome, TheProfileFirst) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* want;
  } cases[] = {
      {{{"HOME", "C:\\h"}, {"USERPROFILE", "C:\\Users\\u"}, {"HOMEDRIVE", "D:"}, {"HOMEPATH", "\\p"}}, "C:\\Users\\u"},
      {{{"HOME", "C:\\h"}, {"HOMEDRIVE", "D:"}, {"HOMEPATH", "\\p"}}, "D:\\p"},
      {{{"HOME", "C:\\h"}}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UserHome([&](const std::string& name) -> std::optional<std::string> {
                auto it = c.env.find(name);
                if (it == c.env.end()) return std::nullopt;
                return it->second;
              }),
              c.want);
  }
  EXPECT_EQ(PathListSeparator(), ';');
}

}  // namespace
}  // namespace platform::home
