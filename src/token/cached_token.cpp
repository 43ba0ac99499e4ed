#include "token/cached_token.h"

#include <nlohmann/json.hpp>

#include "oidc/provider.h"
#include "platform/base/format.h"
#include "platform/base/log.h"

namespace token {

using platform::Errorf;
using platform::Result;

namespace {

// The command that logs the person in again, as the entry's arguments let us name it.
std::string LoginAgain(const CachedTokenFlags& flags) {
  std::string command = "kubectl kestrel login";
  if (!flags.cluster.empty()) command += " --cluster " + flags.cluster;
  if (!flags.user.empty()) command += " --user " + flags.user;
  return command + " --token-cache";
}

}  // namespace

TokenOIDCConfig detail::ConfigOf(const tokencache::Session& s) {
  TokenOIDCConfig cfg;
  cfg.idToken = s.IDToken;
  // The access token counts only where the login asked for the combo token.
  if (s.ComboToken) {
    cfg.accessToken = s.AccessToken;
    cfg.accessTokenExpiryTime = s.AccessTokenExpiry;
  }
  cfg.refreshToken = s.RefreshToken;
  cfg.clientID = s.ID.ClientID;
  cfg.clientSecret = s.ClientSecret;
  cfg.issuerURI = s.ID.Issuer;
  cfg.idpCertificate = s.IDPCACert;
  cfg.user = s.ID.User;
  return cfg;
}

Result<std::optional<TokenOIDCConfig>> CacheTokenHome::TakeTurn(const TokenOIDCConfig& given) {
  auto turn = store_.Lock(key_, kRefreshLockWait);
  if (!turn) return Errorf("unable to lock the cached session: %v", turn.error());
  turn_ = std::move(*turn);
  auto now = store_.Read(key_);
  if (!now) return now.error();
  session_ = std::move(*now);
  TokenOIDCConfig stored = detail::ConfigOf(session_);
  const bool same = stored.idToken == given.idToken && stored.refreshToken == given.refreshToken &&
                    stored.accessToken == given.accessToken &&
                    stored.accessTokenExpiryTime == given.accessTokenExpiryTime;
  if (same) return std::optional<TokenOIDCConfig>();
  return std::optional<TokenOIDCConfig>(std::move(stored));
}

Result<> CacheTokenHome::Keep(const oidc::Token& tok, const TokenOIDCConfig& cfg) {
  const nlohmann::json& id = tok.Extra("id_token");
  session_.IDToken = id.is_string() ? id.get<std::string>() : "";
  session_.RefreshToken = tok.RefreshToken;
  session_.AccessToken = tok.AccessToken;
  session_.AccessTokenExpiry = cfg.UseComboToken() ? tok.Expiry : tokencache::kZeroTime;
  if (auto written = store_.Write(key_, session_); !written) {
    return Errorf("the new tokens could not be saved in the token cache: %v", written.error());
  }
  return {};
}

namespace {

// What a new sign-in mends: a session that is gone, whose refresh token the provider no
// longer takes, or whose refresh brings no ID token to hand kubectl. A provider that
// cannot be reached is not mended by a browser.
bool SignInMends(const platform::Error& err) {
  return platform::Is(err, tokencache::ErrNoSession) || platform::Is(err, oidc::ErrInvalidGrant) ||
         platform::Is(err, ErrNoIDToken);
}

// The record's credential; nothing when `fresh_only` and its tokens are due for a refresh.
Result<std::optional<ExecCredentialStatus>> RecordCredential(const tokencache::Session& session, bool fresh_only) {
  const TokenOIDCConfig cfg = detail::ConfigOf(session);
  auto expiry = detail::ExecCredentialStatusExp(cfg.idToken, cfg.accessTokenExpiryTime);
  if (!expiry) return Errorf("expiration timestamp not found: %v", expiry.error());
  if (fresh_only && detail::RefreshDue(cfg, *expiry, std::chrono::system_clock::now())) return std::nullopt;
  auto status = detail::StatusOf(cfg, *expiry);
  if (!status) return status.error();
  return std::optional<ExecCredentialStatus>(std::move(*status));
}

// Signs the person in again under the session's lock: runs started meanwhile wait for
// it and take its tokens instead of opening a browser tab each.
Result<ExecCredentialStatus> SignInAgain(tokencache::Store& store, const CachedTokenFlags& flags, const SignIn& sign_in,
                                         const platform::Error& cause) {
  const std::string login = LoginAgain(flags);
  auto turn = store.Lock(flags.key, kSignInWait);
  if (!turn)
    return Errorf("%v; unable to wait for the sign-in of another kubectl command (%v); log in again: %s", cause,
                  turn.error(), login);
  if (auto now = store.Read(flags.key)) {
    if (auto theirs = RecordCredential(*now, /*fresh_only=*/true); theirs && *theirs) return std::move(**theirs);
  }
  const Time now = std::chrono::system_clock::now();
  // A mark from the future (the clock was set back) holds nothing back.
  if (auto started = store.SignInStarted(flags.key);
      started && *started && **started <= now && now - **started < kSignInQuietPeriod) {
    const auto ago = std::chrono::duration_cast<std::chrono::seconds>(now - **started);
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(kSignInQuietPeriod) - ago;
    return Errorf(
        "%v; a sign-in kubectl started %d s ago did not complete, and none starts again for %d s; log in again: %s",
        cause, ago.count(), left.count(), login);
  }
  auto source = store.ReadLoginSource(flags.key);
  if (!source)
    return Errorf("%v; the login to run again is not known (%v); log in again: %s", cause, source.error(), login);
  // Marked before anything can open a browser: a sign-in the person abandons (Ctrl-C)
  // leaves the mark, which is what holds the next runs back.
  if (auto marked = store.MarkSignInStarted(flags.key, now); !marked) {
    return Errorf("%v; unable to record the sign-in (%v); log in again: %s", cause, marked.error(), login);
  }
  platform::log::Printf("The login session cannot be renewed (%v): signing in again.", cause);
  if (auto done = sign_in.Run(*source); !done) {
    return Errorf("signing in again failed: %v; log in again: %s", done.error(), login);
  }
  (void)store.ClearSignInStarted(flags.key);
  auto fresh = store.Read(flags.key);
  if (!fresh)
    return Errorf("the sign-in did not renew this entry's session (%v); log in again: %s", fresh.error(), login);
  auto mine = RecordCredential(*fresh, /*fresh_only=*/false);
  if (!mine) return mine.error();
  return std::move(**mine);
}

// The credential of the session as it stands: its tokens, refreshed when due.
Result<ExecCredentialStatus> Renewed(const TokenSourceFactory& factory, tokencache::Store& store,
                                     const CachedTokenFlags& flags) {
  auto session = store.Read(flags.key);
  if (!session) {
    const char* what = platform::Is(session.error(), tokencache::ErrNoSession)
                           ? "no cached login session"
                           : "the cached login session cannot be read";
    return Errorf("%s (%w)", std::string(what), session.error());
  }
  const TokenOIDCConfig cfg = detail::ConfigOf(*session);
  CacheTokenHome home(store, flags.key, std::move(*session), LoginAgain(flags));
  return detail::GenerateOIDCExecCredentialStatus(factory, cfg, home);
}

}  // namespace

Result<ExecCredentialStatus> detail::GenerateCachedOIDCExecCredentialStatus(const TokenSourceFactory& factory,
                                                                            tokencache::Store& store,
                                                                            const CachedTokenFlags& flags,
                                                                            const SignIn& sign_in) {
  // The refresh's turn on the session ends with Renewed: a sign-in takes it anew.
  auto status = Renewed(factory, store, flags);
  if (status || !SignInMends(status.error())) {
    if (!status) return Errorf("%v; log in again: %s", status.error(), LoginAgain(flags));
    return status;
  }
  if (!sign_in.PersonPresent || !sign_in.Run) {
    return Errorf(
        "%v; nobody is signed in here, for kubectl runs this command without a person at a terminal; log "
        "in again: %s",
        status.error(), LoginAgain(flags));
  }
  return SignInAgain(store, flags, sign_in, status.error());
}

Result<ExecCredentialStatus> GenerateCachedOIDCExecCredentialStatus(const CachedTokenFlags& flags,
                                                                    const SignIn& sign_in) {
  auto store = tokencache::DefaultStore();
  if (!store) return Errorf("%v; log in again: %s", store.error(), LoginAgain(flags));
  return detail::GenerateCachedOIDCExecCredentialStatus(detail::CreateTokenSource, **store, flags, sign_in);
}

}  // namespace token
