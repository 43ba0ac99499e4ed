/*
 * Supplies the current tokens, trading the refresh token for new ones when the access token is
 * missing or about to expire. CreateTokenSource resolves the provider and seeds the source with
 * the run's tokens; Token then returns them or replaces them after a successful refresh.
 * AddIDPCertificate has to run before CreateTokenSource, which may already contact the provider.
 */
#include "token/token_source.h"

#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "oidc/provider.h"
#include "platform/base/base64.h"
#include "platform/base/format.h"
#include "platform/net/http.h"
#include "platform/net/url.h"
#include "tokencache/discovery.h"

namespace token {

using platform::Errorf;
using platform::Result;

namespace {

Result<std::string> DecodeIDPCertificate(const std::string& base64_pem) {
  auto pem = platform::base64::StdDecode(base64_pem);
  if (!pem) return Errorf("unable to decode %s certificate: %v", kIDPCertLabel, pem.error());
  return pem;
}

class RefreshingTokenSource : public TokenSource {
 public:
  RefreshingTokenSource(oidc::Token start, oidc::CachedProvider provider, std::string clientID,
                        std::string clientSecret, std::optional<tokencache::DiscoveryCache> cache)
      : current_(std::move(start)),
        provider_(std::move(provider)),
        clientID_(std::move(clientID)),
        clientSecret_(std::move(clientSecret)),
        cache_(std::move(cache)) {}

  Result<oidc::Token> Token() override {
    using namespace std::chrono_literals;
    // No access token means a refresh on each call, and a zero expiry means no time limit. The
    // caller in oidc_token.cpp passes an expiry already 60 seconds early, so tokens ending at
    // 12:00:00 are refreshed after 11:58:50, in step with the 70 seconds of RefreshDue.
    const bool valid = !current_.AccessToken.empty() && (platform::IsZero(current_.Expiry) ||
                                                         !(current_.Expiry - 10s < std::chrono::system_clock::now()));
    if (valid) return current_;
    auto fresh = refresh();
    // A kept discovery document may name an endpoint the provider has moved: ask it
    // again, and try once more where it says now. Not when the endpoint refused the
    // grant: it is the provider's, and the refresh token it refused may be spent.
    if (!fresh && provider_.FromCache && !platform::Is(fresh.error(), oidc::ErrInvalidGrant)) {
      auto rediscovered = oidc::NewProvider(provider_.provider.Issuer, cache_ ? &*cache_ : nullptr);
      // An unchanged URL would only repeat the failed request, so the first error is returned, as
      // it is when rediscovery itself fails.
      if (rediscovered && rediscovered->TokenURL != provider_.provider.TokenURL) {
        // Marked as not from the cache, so a later failure does not start another rediscovery.
        provider_ = oidc::CachedProvider{std::move(*rediscovered), false};
        fresh = refresh();
      }
    }
    if (!fresh) return fresh.error();
    // An answer may omit the refresh token, which leaves the old one in use. Without this copy the
    // next refresh would send an empty one, and the caller would store it.
    if (fresh->RefreshToken.empty()) fresh->RefreshToken = current_.RefreshToken;
    current_ = *fresh;
    return current_;
  }

 private:
  Result<oidc::Token> refresh() const {
    platform::url::Values grant;
    grant.Set("grant_type", "refresh_token");
    grant.Set("refresh_token", current_.RefreshToken);
    return oidc::ExchangeToken(provider_.provider, clientID_, clientSecret_, grant);
  }

  oidc::Token current_;
  oidc::CachedProvider provider_;
  std::string clientID_;
  std::string clientSecret_;
  std::optional<tokencache::DiscoveryCache> cache_;
};

}  // namespace

Result<> detail::CheckIDPCertificate(const std::string& base64_pem) {
  auto pem = DecodeIDPCertificate(base64_pem);
  if (!pem) return pem.error();
  // Looks only for the PEM marker and leaves the certificate body unparsed; TrustPEM receives the
  // full text later.
  if (pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return Errorf("could not append %s CA certificate to certificate pool", kIDPCertLabel);
  }
  return {};
}

Result<> detail::AddIDPCertificate(const std::string& base64_pem) {
  if (base64_pem.empty()) return {};
  auto pem = DecodeIDPCertificate(base64_pem);
  if (!pem) return pem.error();
  return platform::http::TrustPEM(*pem, kIDPCertLabel);
}

Result<std::unique_ptr<TokenSource>> detail::CreateTokenSource(Time start_expiry, const TokenOIDCConfig& cfg) {
  // The discovery document of an earlier run, while it is fresh: a refresh then costs
  // the token request alone.
  std::optional<tokencache::DiscoveryCache> cache;
  // Having no cache is not an error: the provider lookup then gets a null pointer.
  if (auto found = tokencache::DefaultDiscoveryCache()) cache = std::move(*found);
  auto provider = oidc::NewCachedProvider(cfg.issuerURI, cache ? &*cache : nullptr);
  if (!provider) return Errorf("error creating provider object for issuer %q: %v", cfg.issuerURI, provider.error());
  oidc::Token start;
  start.AccessToken = cfg.accessToken;
  start.RefreshToken = cfg.refreshToken;
  start.Expiry = start_expiry;
  // Puts the held ID token where Extra("id_token") finds it, so tokens returned without a refresh
  // carry one too.
  start.raw = nlohmann::json{{"id_token", cfg.idToken}};
  return std::unique_ptr<TokenSource>(new RefreshingTokenSource(std::move(start), std::move(*provider), cfg.clientID,
                                                                cfg.clientSecret, std::move(cache)));
}

}  // namespace token
