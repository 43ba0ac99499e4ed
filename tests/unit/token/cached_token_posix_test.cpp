// The cached tokens where POSIX alone can make a write fail for this process (a
// file-size limit).
#include "token/cached_token.h"

#include "testkit/file_size_limit.h"
#include "unit/token/cached_token_fixture.h"

namespace token {
namespace {

// A record that cannot be written (a file-size limit stands in for a full disk) keeps
// its old tokens, but this run's credential still reaches kubectl, with one line on
// standard error that says how to log in again and holds no token.
TEST_F(CachedTokenTest, ARefreshThatCannotBeSavedStillServesThisRun) {
  session_.IDToken = JWTExpiringIn(30s);
  ASSERT_THAT(store_.Write(key_, session_), Succeeds());
  const std::string new_id = JWTExpiringIn(3600s, std::string(600, 'a'));
  Answer("at1-secret", "r1-secret", new_id);
  testing::internal::CaptureStderr();
  platform::Result<ExecCredentialStatus> st = platform::Error("not run");
  {
    testkit::ScopedFileSizeLimit limit(512);  // room for the captured line, not for the record
    st = Run();
  }
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_THAT(st, Succeeds());
  EXPECT_EQ(st->Token, new_id);
  EXPECT_THAT(logged, AllOf(HasSubstr(" the new tokens could not be saved in the token cache: "),
                            EndsWith("; the new credential is handed to kubectl, but the next run will need a login: "
                                     "kubectl kestrel login --cluster c1 --user alice --token-cache\n")));
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  for (const std::string& secret :
       {new_id, std::string("r1-secret"), std::string("at1-secret"), session_.ClientSecret}) {
    EXPECT_THAT(logged, Not(HasSubstr(secret)));
  }
  auto record = store_.Read(key_);
  ASSERT_THAT(record, Succeeds());
  EXPECT_EQ(record->RefreshToken, "r0");
}

}  // namespace
}  // namespace token
