// The credential of an entry `login --token-cache` wrote, against records in a store of
// the test's own and a substitute token source.
#include "token/cached_token.h"

#include "testkit/files.h"
#include "unit/token/cached_token_fixture.h"

namespace token {
namespace {

TEST_F(CachedTokenTest, AValidSessionAnswersWithoutTheProvider) {
  ASSERT_THAT(store_.Write(key_, session_), Succeeds());
  auto st = Run();
  ASSERT_THAT(st, Succeeds());
  EXPECT_EQ(st->Token, session_.IDToken);
  EXPECT_EQ(fetched_, 0);
  // With the combo form, the combo of both tokens.
  session_.ComboToken = true;
  session_.AccessToken = "at0";
  session_.AccessTokenExpiry = system_clock::now() + 1800s;
  ASSERT_THAT(store_.Write(key_, session_), Succeeds());
  st = Run();
  ASSERT_THAT(st, Succeeds());
  EXPECT_EQ(st->Token, EncodedComboToken(session_.IDToken, "at0").value());
  EXPECT_EQ(fetched_, 0);
}

TEST_F(CachedTokenTest, ARefreshGoesIntoTheRecordAlone) {
  session_.IDToken = JWTExpiringIn(30s);
  ASSERT_THAT(store_.Write(key_, session_), Succeeds());
  const std::string new_id = JWTExpiringIn(3600s);
  Answer("at1", "r1", new_id);
  auto st = Run();
  ASSERT_THAT(st, Succeeds());
  EXPECT_EQ(st->Token, new_id);
  EXPECT_EQ(sent_refresh_token_, "r0");
  auto record = store_.Read(key_);
  ASSERT_THAT(record, Succeeds());
  EXPECT_EQ(record->IDToken, new_id);
  EXPECT_EQ(record->RefreshToken, "r1");
  EXPECT_EQ(record->ClientSecret, "csecret");
  // The next run takes the refreshed tokens and asks nobody.
  fetched_ = 0;
  ASSERT_THAT(Run(), Succeeds());
  EXPECT_EQ(fetched_, 0);
}

// A refresh answer without an ID token: the record keeps the ID token it holds beside
// the new refresh and access tokens, and the combo credential pairs them.
TEST_F(CachedTokenTest, ARefreshAnswerWithoutAnIDTokenKeepsTheRest) {
  session_.ComboToken = true;
  session_.AccessToken = "at0";
  session_.AccessTokenExpiry = system_clock::now() + 30s;
  ASSERT_THAT(store_.Write(key_, session_), Succeeds());
  Answer("at1", "r1");
  next_->Expiry = std::chrono::floor<std::chrono::seconds>(system_clock::now() + 600s);
  auto st = Run();
  ASSERT_THAT(st, Succeeds());
  EXPECT_EQ(st->Token, EncodedComboToken(session_.IDToken, "at1").value());
  auto record = store_.Read(key_);
  ASSERT_THAT(record, Succeeds());
  EXPECT_EQ(record->IDToken, session_.IDToken);
  EXPECT_EQ(record->RefreshToken, "r1");
  EXPECT_EQ(record->AccessToken, "at1");
  EXPECT_EQ(record->AccessTokenExpiry, next_->Expiry);
}

TEST_F(CachedTokenTest, EveryFailureSaysHowToLogInAgain) {
  const std::string again = "log in again: kubectl kestrel login --cluster c1 --user alice --token-cache";
  EXPECT_THAT(Run(), FailsWithMessage(AllOf(HasSubstr("no cached login session"), HasSubstr(again))));
  session_.IDToken = JWTExpiringIn(30s);
  ASSERT_THAT(store_.Write(key_, session_), Succeeds());
  next_ = platform::Error("cannot fetch token: 400 Bad Request; response: {\"error\":\"invalid_grant\"}");
  EXPECT_THAT(Run(),
              FailsWithMessage(AllOf(HasSubstr("unable to fetch tokens: cannot fetch token: 400"), HasSubstr(again))));
  // A record that cannot be read is no session either.
  testkit::LetOthersRead(dir_.Path("sessions/" + key_ + ".json"));
  EXPECT_THAT(Run(), FailsWithMessage(AllOf(HasSubstr("the cached login session cannot be read"), HasSubstr(again))));
}

// Signing in again from `token`: the login the session's source describes, run only
// when a person is there and only when a sign-in mends what went wrong.
class SignInTest : public CachedTokenTest {
 protected:
  void SetUp() override {
    CachedTokenTest::SetUp();
    ASSERT_THAT(store_.Write(key_, session_), Succeeds());
    ASSERT_THAT(store_.WriteLoginSource(key_, source_), Succeeds());
    fresh_id_ = JWTExpiringIn(3600s, "alice-again");
  }
  // A person at the terminal whose login writes a fresh session, or fails with `fail_`.
  SignIn Present(bool present = true) {
    return SignIn{.PersonPresent = present, .Run = [this](const tokencache::LoginSource& src) -> platform::Result<> {
                    ++signed_in_;
                    EXPECT_EQ(src, source_);
                    if (fail_) return *fail_;
                    tokencache::Session fresh = session_;
                    fresh.IDToken = fresh_id_;
                    fresh.RefreshToken = "r-new";
                    return store_.Write(key_, fresh);
                  }};
  }
  platform::Result<ExecCredentialStatus> RunWith(const SignIn& sign_in, tokencache::Store* store = nullptr) {
    return detail::GenerateCachedOIDCExecCredentialStatus(Factory(), store ? *store : store_, {key_, "alice", "c1"},
                                                          sign_in);
  }
  // The session cannot be renewed: its refresh token is refused.
  void Refused() {
    session_.IDToken = JWTExpiringIn(30s);
    ASSERT_THAT(store_.Write(key_, session_), Succeeds());
    next_ = platform::Error::WithCondition("cannot fetch token: 400 Bad Request", oidc::ErrInvalidGrant);
  }

  const tokencache::LoginSource source_{.Cluster = "c1", .GrantType = "device-code"};
  std::string fresh_id_;
  int signed_in_ = 0;
  std::optional<platform::Error> fail_;
};

TEST_F(SignInTest, APersonIsSignedInAgainWhenTheSessionIsGoneOrRefused) {
  for (const char* why : {"gone", "refused"}) {
    SCOPED_TRACE(why);
    signed_in_ = 0;
    if (std::string(why) == "gone") {
      ASSERT_THAT(store_.Remove(key_), Succeeds());
      ASSERT_THAT(store_.WriteLoginSource(key_, source_), Succeeds());
    } else {
      Refused();
    }
    auto st = RunWith(Present());
    ASSERT_THAT(st, Succeeds());
    EXPECT_EQ(st->Token, fresh_id_);
    EXPECT_EQ(signed_in_, 1);
    EXPECT_EQ(*store_.SignInStarted(key_), std::nullopt);
    EXPECT_EQ(store_.Read(key_)->RefreshToken, "r-new");
  }
}

TEST_F(SignInTest, NobodyIsSignedInWithoutAPersonOrWhereASignInMendsNothing) {
  const std::string again = "log in again: kubectl kestrel login --cluster c1 --user alice --token-cache";
  Refused();
  EXPECT_THAT(RunWith(Present(false)),
              FailsWithMessage(AllOf(HasSubstr("without a person at a terminal"), HasSubstr(again))));
  // A provider that cannot be reached is not mended by a browser.
  next_ = platform::Error("dial tcp: connection refused");
  EXPECT_THAT(RunWith(Present()), FailsWithMessage(AllOf(HasSubstr("connection refused"), HasSubstr(again))));
  // A session cached by a version that kept no login source.
  ASSERT_THAT(store_.Remove(key_), Succeeds());
  EXPECT_THAT(RunWith(Present()),
              FailsWithMessage(AllOf(HasSubstr("the login to run again is not known"), HasSubstr(again))));
  EXPECT_EQ(signed_in_, 0);
  EXPECT_EQ(*store_.SignInStarted(key_), std::nullopt);
}

// A sign-in that failed or was abandoned holds the next ones back for the quiet period,
// so a tool that retries in a loop opens one browser tab; a successful login ends it.
TEST_F(SignInTest, AFailedSignInHoldsTheNextOnesBack) {
  Refused();
  fail_ = platform::Error("the sign-in was denied at the provider");
  EXPECT_THAT(RunWith(Present()), FailsWithMessage(AllOf(HasSubstr("signing in again failed: the sign-in was denied"),
                                                         HasSubstr("log in again: kubectl kestrel login"))));
  EXPECT_EQ(signed_in_, 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(RunWith(Present()), FailsWithMessage(HasSubstr("did not complete, and none starts again for")));
  }
  EXPECT_EQ(signed_in_, 1);
  // Once the quiet period is over, the person is asked again.
  ASSERT_THAT(store_.MarkSignInStarted(key_, system_clock::now() - kSignInQuietPeriod - 1s), Succeeds());
  fail_.reset();
  EXPECT_THAT(RunWith(Present()), Succeeds());
  EXPECT_EQ(signed_in_, 2);
}

// Runs that find the session being signed in wait for that sign-in and take its tokens.
TEST_F(SignInTest, ARunWaitingForAnotherOnesSignInTakesItsTokens) {
  struct SignalingStore : tokencache::FileStore {
    using FileStore::FileStore;
    std::promise<void> waiting;
    platform::Result<std::unique_ptr<tokencache::SessionLock>> Lock(const std::string& key,
                                                                    std::chrono::milliseconds wait) override {
      waiting.set_value();
      return FileStore::Lock(key, wait);
    }
  } waiter{dir_.Path("sessions")};
  ASSERT_THAT(store_.Remove(key_), Succeeds());
  ASSERT_THAT(store_.WriteLoginSource(key_, source_), Succeeds());
  auto other = store_.Lock(key_, 0ms);  // another kubectl command is signing in
  ASSERT_THAT(other, Succeeds());
  auto run = std::async(std::launch::async, [&] { return RunWith(Present(), &waiter); });
  waiter.waiting.get_future().wait();
  tokencache::Session theirs = session_;
  theirs.IDToken = JWTExpiringIn(3600s, "signed-in-by-the-other");
  ASSERT_THAT(store_.Write(key_, theirs), Succeeds());
  other->reset();
  auto st = run.get();
  ASSERT_THAT(st, Succeeds());
  EXPECT_EQ(st->Token, theirs.IDToken);
  EXPECT_EQ(signed_in_, 0);
}

}  // namespace
}  // namespace token
