// The OIDC tokens where POSIX alone can make a write fail for this process (a file-size
// limit).
#include "token/oidc_token.h"

#include <filesystem>

#include "testkit/file_size_limit.h"
#include "unit/token/oidc_token_fixture.h"

namespace token {
namespace {

// New tokens that cannot be saved (here: a file-size limit the write runs into) still
// serve this run: kubectl gets the credential, and standard error one line that names
// the file and the way back in, and no token.
TEST_F(GenerateTest, TokensThatCannotBeSavedStillServeThisRun) {
  cfg_.idToken = JWTExpiringIn(10s);
  oidc::Token fresh;
  fresh.RefreshToken = "r1-secret";
  const std::string newID = JWTExpiringIn(3600s, std::string(1000, 'a'));
  fresh.raw = {{"id_token", newID}};
  idp_.next = fresh;
  testing::internal::CaptureStderr();
  platform::Result<ExecCredentialStatus> st = platform::Error("not run");
  {
    testkit::ScopedFileSizeLimit limit(700);  // room for the captured line, not for the token
    st = detail::GenerateOIDCExecCredentialStatus(idp_.Factory(), cfg_);
  }
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_THAT(st, Succeeds());
  EXPECT_EQ(st->Token, newID);
  EXPECT_THAT(logged, AllOf(HasSubstr(" unable to update kubeconfig with latest tokens: the new tokens could not be "
                                      "saved in " +
                                      kubeconfig_ + ": "),
                            EndsWith("; the new credential is handed to kubectl, but the next run will need a login: "
                                     "kubectl kestrel login\n")));
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  for (const std::string& secret : {newID, std::string("r1-secret"), cfg_.clientSecret}) {
    EXPECT_THAT(logged, Not(HasSubstr(secret)));
  }
  EXPECT_EQ(AliceUser(Kubeconfig()).Find("token")->text(), "old");
  int temps = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    temps += e.path().filename().string().starts_with(".config.tmp-");
  }
  EXPECT_EQ(temps, 0);
}

}  // namespace
}  // namespace token
