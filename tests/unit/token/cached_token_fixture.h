// A store of the test's own and a substitute token source for the cached tokens' tests.
#pragma once

#include "token/cached_token.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>

#include "oidc/provider.h"
#include "testkit/jwt.h"
#include "testkit/matchers.h"
#include "testkit/tempdir.h"

namespace token {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::FailsWithMessage;
using testkit::Succeeds;
using namespace std::chrono_literals;
using std::chrono::system_clock;

using testkit::JWTExpiringIn;

// A test prepares the provider's reply with Answer, calls Run, then reads fetched_ and
// sent_refresh_token_ to see whether and with what a refresh was tried. SetUp only fills session_;
// a test that wants it cached must put it into store_ itself.
class CachedTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_.ID = {"https://issuer.example", "cid", "email", "alice"};
    session_.ClientSecret = "csecret";
    session_.IDToken = JWTExpiringIn(3600s);
    session_.RefreshToken = "r0";
  }
  // A source that counts its uses and answers `next_`.
  TokenSourceFactory Factory() {
    return [this](Time, const TokenOIDCConfig& cfg) -> platform::Result<std::unique_ptr<TokenSource>> {
      // Recorded when the source is created, not when it is asked for a token.
      sent_refresh_token_ = cfg.refreshToken;
      struct Source : TokenSource {
        CachedTokenTest* t;
        explicit Source(CachedTokenTest* test) : t(test) {}
        platform::Result<oidc::Token> Token() override {
          ++t->fetched_;
          // Read at the time of the call, so a later Answer takes effect even for an existing
          // source, and the same reply repeats until it is replaced.
          return t->next_;
        }
      };
      return std::unique_ptr<TokenSource>(new Source(this));
    };
  }
  // The provider's next answer; one without an id_token when `id_token` is empty.
  void Answer(const std::string& access_token, const std::string& refresh_token, const std::string& id_token = "") {
    oidc::Token tok;
    tok.AccessToken = access_token;
    tok.RefreshToken = refresh_token;
    if (!id_token.empty()) tok.raw = {{"id_token", id_token}};
    next_ = tok;
  }
  platform::Result<ExecCredentialStatus> Run() {
    return detail::GenerateCachedOIDCExecCredentialStatus(Factory(), store_, {key_, "alice", "c1"});
  }

  testkit::TempDir dir_;
  // Built from dir_, which must therefore stay declared above it.
  tokencache::FileStore store_{dir_.Path("sessions")};
  const std::string key_ = std::string(64, 'b');
  tokencache::Session session_;
  // A test that never calls Answer gets this error if a token is fetched after all.
  platform::Result<oidc::Token> next_ = platform::Error("no refresh expected");
  int fetched_ = 0;
  std::string sent_refresh_token_;
};

}  // namespace token
