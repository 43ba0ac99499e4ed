// The credential of an exec entry that `login --token-cache` wrote: its arguments name
// the session's cache record and carry no secret; the tokens come from the record, and
// refreshed ones go back there alone (the kubeconfig is not rewritten).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/base/error.h"
#include "token/exec_credential.h"
#include "token/oidc_token.h"
#include "tokencache/session.h"

namespace token {

// What the entry's arguments say.
struct CachedTokenFlags {
  std::string key;      // --token-cache: the record's name
  std::string user;     // --user: for the way back in
  std::string cluster;  // --cluster: the cluster the entry was written for, for the way back in
};

// Signing in again from `token`, when the session cannot be renewed.
struct SignIn {
  // kubectl says a person is at the terminal: only then is anybody signed in.
  bool PersonPresent = false;
  // Runs the login the source describes, writing the session's record alone, with every
  // prompt and progress line on standard error (standard output is kubectl's).
  std::function<platform::Result<>(const tokencache::LoginSource& source)> Run;
};

// After a sign-in from `token` that failed or was abandoned, how long other runs for the
// session start none: a tool that retries in a loop opens one browser tab, not one a run.
inline constexpr std::chrono::minutes kSignInQuietPeriod{5};
// How long a run waits for another one's sign-in (the person is at the browser meanwhile).
inline constexpr std::chrono::minutes kSignInWait{10};

platform::Result<ExecCredentialStatus> GenerateCachedOIDCExecCredentialStatus(const CachedTokenFlags& flags,
                                                                              const SignIn& sign_in);
// A session's record as a token home: turns are taken under the record's lock, and
// refreshed tokens go into the record.
class CacheTokenHome : public TokenHome {
 public:
  CacheTokenHome(tokencache::Store& store, std::string key, tokencache::Session session, std::string login_command)
      : store_(store), key_(std::move(key)), session_(std::move(session)), login_command_(std::move(login_command)) {}
  platform::Result<std::optional<TokenOIDCConfig>> TakeTurn(const TokenOIDCConfig& given) override;
  platform::Result<> Keep(const oidc::Token& tok, const TokenOIDCConfig& cfg) override;
  std::string LoginCommand() const override { return login_command_; }

 private:
  tokencache::Store& store_;
  std::string key_;
  tokencache::Session session_;
  std::string login_command_;
  std::unique_ptr<tokencache::SessionLock> turn_;
};

namespace detail {

// The run's settings from a record.
TokenOIDCConfig ConfigOf(const tokencache::Session& session);

platform::Result<ExecCredentialStatus> GenerateCachedOIDCExecCredentialStatus(const TokenSourceFactory& factory,
                                                                              tokencache::Store& store,
                                                                              const CachedTokenFlags& flags,
                                                                              const SignIn& sign_in = {});

}  // namespace detail

}  // namespace token
