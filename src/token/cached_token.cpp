#include "token/cached_token.h"

#include <nlohmann/json.hpp>

#include "platform/base/format.h"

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

Result<ExecCredentialStatus> detail::GenerateCachedOIDCExecCredentialStatus(const TokenSourceFactory& factory,
                                                                            tokencache::Store& store,
                                                                            const CachedTokenFlags& flags) {
  auto session = store.Read(flags.key);
  if (!session) {
    const char* what = platform::Is(session.error(), tokencache::ErrNoSession)
                           ? "no cached login session"
                           : "the cached login session cannot be read";
    return Errorf("%s (%v); log in again: %s", std::string(what), session.error(), LoginAgain(flags));
  }
  const TokenOIDCConfig cfg = detail::ConfigOf(*session);
  CacheTokenHome home(store, flags.key, std::move(*session), LoginAgain(flags));
  auto status = detail::GenerateOIDCExecCredentialStatus(factory, cfg, home);
  if (!status) return Errorf("%v; log in again: %s", status.error(), LoginAgain(flags));
  return status;
}

Result<ExecCredentialStatus> GenerateCachedOIDCExecCredentialStatus(const CachedTokenFlags& flags) {
  auto store = tokencache::DefaultStore();
  if (!store) return Errorf("%v; log in again: %s", store.error(), LoginAgain(flags));
  return detail::GenerateCachedOIDCExecCredentialStatus(detail::CreateTokenSource, **store, flags);
}

}  // namespace token
