// A home of the test's own with the Gatehouse credential stores in it, for the stores'
// tests.
#pragma once

#include "gatehouse/cred_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

#include "gatehouse/token_handlers.h"
#include "platform/base/filelock.h"
#include "testkit/env.h"
#include "testkit/files.h"
#include "testkit/matchers.h"
#include "testkit/tempdir.h"

namespace gatehouse {

namespace fs = std::filesystem;
using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testkit::FailsWith;
using testkit::FailsWithMessage;
using testkit::Succeeds;

using testkit::LetOthersRead;
using testkit::LetOthersWrite;

// Fixed instants far from now on either side, so that files come out byte for byte.
inline const Time kPast = sys_days{2001y / 2 / 3} + 4h;
inline const Time kFuture = sys_days{2201y / 2 / 3} + 4h + 500ms;
inline constexpr const char* kPastText = "2001-02-03T04:00:00Z";
inline constexpr const char* kFutureText = "2201-02-03T04:00:00.5Z";

inline std::string STSJSON(const std::string& audience, const char* expiry, const std::string& token) {
  return R"({"audience":")" + audience + R"(","token_expiry":")" + expiry + R"(","token":")" + token + R"("})";
}

inline std::string STSFile(const std::string& tokens, const std::string& version = "1") {
  return R"({"version":")" + version + R"(","tokens":[)" + tokens + "]}";
}

inline std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class CredStoreTest : public ::testing::Test {
 protected:
  std::string Dir() const { return home_.Path(".gatehouse/quarry"); }
  std::string LoginPath() const { return Dir() + "/login_token_store.json"; }
  std::string STSPath() const { return Dir() + "/sts_token_store.json"; }
  std::string LockPath() const { return Dir() + "/sts_token_store.lock"; }
  // A file of the store as this program writes one: its owner's alone.
  std::string Put(const std::string& name, const std::string& content) const {
    const std::string path = home_.Path(".gatehouse/quarry/" + name);
    EXPECT_THAT(platform::filelock::Replace(path, content), Succeeds());
    return path;
  }

  testkit::TempHome home_;
  testkit::ScopedEnv tz_{"TZ", "UTC"};
  // The modes of new files and directories do not depend on the runner's umask.
  testkit::ScopedUmask umask_{022};
  LoginTokenJSONStore login_{std::string(kCredstoreDirectory), std::string(kLoginTokenStoreFileName)};
  STSTokenJSONStore sts_{std::string(kCredstoreDirectory), std::string(kSTSTokenStoreFileName)};
};

}  // namespace gatehouse
