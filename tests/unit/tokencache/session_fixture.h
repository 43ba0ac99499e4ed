// A session record and a store in a directory of the test's own, for the session store's
// tests.
#pragma once

#include "tokencache/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/files.h"
#include "testkit/matchers.h"
#include "testkit/tempdir.h"

namespace tokencache {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::FailsWith;
using testkit::FailsWithMessage;
using testkit::Succeeds;

// Fixed values, the expiry in whole seconds, so a test can compare what it reads back with a
// second call.
inline Session Alice() {
  Session s;
  s.ID = {"https://idp.example", "kubectl", "email,offline_access", "alice"};
  s.ClientSecret = "s3cret";
  s.IDToken = "id.token.sig";
  s.AccessToken = "access";
  s.AccessTokenExpiry = Time(std::chrono::seconds(1'900'000'000));
  s.RefreshToken = "refresh";
  s.IDPCACert = "Q0E=";
  s.ComboToken = true;
  return s;
}

// Both members start from the same relative path, so Dir() names the directory store_ works in.
class FileStoreTest : public ::testing::Test {
 protected:
  std::string Dir() const { return dir_.Path("kestrel/sessions"); }
  testkit::TempDir dir_;
  // Built from dir_, so it has to stay declared after it.
  FileStore store_{dir_.Path("kestrel/sessions")};
  // 64 lower-case hex digits, the form SessionKey produces.
  const std::string key_ = std::string(64, 'a');
};

}  // namespace tokencache
