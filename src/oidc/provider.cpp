#include "oidc/provider.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/crypto/jose.h"
#include "platform/crypto/pkce.h"
#include "platform/net/http.h"
#include "platform/net/url.h"
#include "platform/yaml/json.h"
#include "tokencache/discovery.h"

namespace oidc {

using platform::Errorf;
using platform::Result;

namespace {

constexpr std::size_t kMaxTokenResponseBytes = 1 << 20;

std::string Text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// expires_in arrives as a number or, from some providers, as its decimal text.
// A lifetime longer than this means "for a very long time"; it is cut here so that
// adding it to the current time stays within what the clock can hold.
constexpr std::int64_t kMaxLifetimeSeconds = 100LL * 366 * 24 * 3600;

std::int64_t ExpiresIn(const nlohmann::json& v) {
  std::int64_t secs = 0;
  if (v.is_number()) {
    const double d = v.get<double>();
    secs =
        d >= static_cast<double>(kMaxLifetimeSeconds) ? kMaxLifetimeSeconds : static_cast<std::int64_t>(d > 0 ? d : 0);
  } else if (v.is_string()) {
    const auto& digits = v.get_ref<const std::string&>();
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
    if (ec == std::errc::result_out_of_range && !digits.starts_with('-')) secs = kMaxLifetimeSeconds;
    if ((ec != std::errc() && ec != std::errc::result_out_of_range) || end != digits.data() + digits.size()) secs = 0;
  }
  return std::clamp<std::int64_t>(secs, 0, kMaxLifetimeSeconds);
}

}  // namespace

Result<Token> detail::ParseTokenResponse(const platform::http::Response& resp) {
  nlohmann::json raw = nlohmann::json::object();
  const std::string type = resp.headers.Get("Content-Type");
  if (type.starts_with("application/x-www-form-urlencoded") || type.starts_with("text/plain")) {
    auto form = platform::url::ParseQuery(resp.body);
    if (!form) return Errorf("cannot parse token response: %v", form.error());
    for (const auto& [k, vals] : form->Map()) {
      if (!vals.empty()) raw[k] = vals.front();
    }
  } else {
    Result<nlohmann::json> parsed = platform::ParseJSON(resp.body);
    if (!parsed) return Errorf("cannot parse token response as JSON: %v", parsed.error());
    if (!parsed->is_object()) return platform::Error("cannot parse token response as JSON");
    raw = std::move(*parsed);
  }
  Token tok;
  tok.AccessToken = Text(raw, "access_token");
  tok.TokenType = Text(raw, "token_type");
  tok.RefreshToken = Text(raw, "refresh_token");
  if (auto it = raw.find("expires_in"); it != raw.end()) {
    if (const std::int64_t secs = ExpiresIn(*it); secs > 0) {
      tok.Expiry = std::chrono::system_clock::now() + std::chrono::seconds(secs);
    }
  }
  tok.raw = std::move(raw);
  if (tok.AccessToken.empty()) return platform::Error("server response missing access_token");
  return tok;
}

namespace {

// A form POST from the client: its credentials in an HTTP Basic header, or as form
// fields for providers that take only those.
Result<platform::http::Response> PostAsClient(const std::string& url, const std::string& clientID,
                                              const std::string& clientSecret, const platform::url::Values& fields,
                                              bool in_header) {
  platform::url::Values form = fields;
  platform::http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.max_body_bytes = kMaxTokenResponseBytes;
  if (in_header) {
    req.basic_auth =
        platform::http::BasicAuth{platform::url::QueryEscape(clientID), platform::url::QueryEscape(clientSecret)};
  } else {
    form.Set("client_id", clientID);
    if (!clientSecret.empty()) form.Set("client_secret", clientSecret);
  }
  req.body = form.Encode();
  return platform::http::DefaultClient().Do(req);
}

Result<Token> Exchange(const std::string& tokenURL, const std::string& clientID, const std::string& clientSecret,
                       const platform::url::Values& fields, bool in_header) {
  auto resp = PostAsClient(tokenURL, clientID, clientSecret, fields, in_header);
  if (!resp) return resp.error();
  if (resp->status_code < 200 || resp->status_code > 299) {
    return Errorf("cannot fetch token: %s; response: %s", resp->status, platform::Excerpt(resp->body));
  }
  auto tok = detail::ParseTokenResponse(*resp);
  if (!tok) return Errorf("%v (token endpoint %s)", tok.error(), tokenURL);
  return tok;
}

}  // namespace

namespace {

// https anywhere, plain http on this machine only.
bool SecureOrLoopback(std::string_view raw) {
  auto u = platform::url::Parse(raw);
  if (!u || u->host.empty()) return false;
  return u->scheme == "https" || (u->scheme == "http" && platform::url::IsLoopbackHost(u->Hostname()));
}

}  // namespace

Result<> CheckEndpoint(std::string_view name, const std::string& url) {
  if (url.empty()) return Errorf("the provider names no %s", name);
  if (!SecureOrLoopback(url)) {
    return Errorf("the provider's %s %s is not https: refused (plain http is taken for a loopback host only)", name,
                  url);
  }
  return {};
}

namespace {

std::string DiscoveryURL(const std::string& issuer) {
  std::string base = issuer;
  if (base.ends_with('/')) base.pop_back();
  return base + "/.well-known/openid-configuration";
}

}  // namespace

Result<Provider> detail::ParseDiscovery(const std::string& issuer, const std::string& url, std::string_view body) {
  Result<nlohmann::json> parsed = platform::ParseJSON(body);
  if (!parsed) return Errorf("failed to decode provider discovery object from %s: %v", url, parsed.error());
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) {
    return Errorf("failed to decode provider discovery object from %s: %s", url, platform::Excerpt(body));
  }
  Provider p{Text(doc, "issuer"),
             Text(doc, "authorization_endpoint"),
             Text(doc, "token_endpoint"),
             Text(doc, "jwks_uri"),
             Text(doc, "revocation_endpoint"),
             {},
             Text(doc, "device_authorization_endpoint")};
  if (auto methods = doc.find("code_challenge_methods_supported"); methods != doc.end() && methods->is_array()) {
    for (const auto& m : *methods) {
      if (m.is_string()) p.CodeChallengeMethods.push_back(m.get<std::string>());
    }
  }
  if (p.Issuer != issuer) {
    return Errorf("issuer did not match the issuer returned by provider, expected %q got %q", issuer, p.Issuer);
  }
  return p;
}

Result<Provider> NewProvider(const std::string& issuer, tokencache::DiscoveryCache* cache) {
  const std::string url = DiscoveryURL(issuer);
  auto resp = platform::http::DefaultClient().Get(url);
  if (!resp) return resp.error();
  if (resp->status_code != 200) return Errorf("%s: %s", resp->status, platform::Excerpt(resp->body));
  auto provider = detail::ParseDiscovery(issuer, url, resp->body);
  // A document that does not hold up is never kept; a cache that cannot keep one only
  // costs the next run a request.
  if (provider && cache != nullptr) {
    (void)cache->Put(issuer, resp->body, tokencache::DiscoveryLifetime(resp->headers.Get("Cache-Control")));
  }
  return provider;
}

Result<CachedProvider> NewCachedProvider(const std::string& issuer, tokencache::DiscoveryCache* cache) {
  if (cache != nullptr) {
    if (std::optional<std::string> kept = cache->Fresh(issuer)) {
      if (auto provider = detail::ParseDiscovery(issuer, DiscoveryURL(issuer), *kept)) {
        return CachedProvider{std::move(*provider), /*FromCache=*/true};
      }
    }
  }
  auto provider = NewProvider(issuer, cache);
  if (!provider) return provider.error();
  return CachedProvider{std::move(*provider), /*FromCache=*/false};
}

const std::vector<std::string>& SupportedSigningAlgs() {
  static const std::vector<std::string> algs = {"RS256", "RS384", "RS512", "PS256", "PS384",
                                                "PS512", "ES256", "ES384", "ES512"};
  return algs;
}

Result<nlohmann::json> IDTokenVerifier::Verify(const std::string& rawIDToken) const {
  if (auto checked = CheckEndpoint("jwks_uri", provider_.JWKSURL); !checked) return checked.error();
  auto keys = platform::http::DefaultClient().Get(provider_.JWKSURL);
  if (!keys) return Errorf("fetching keys: %v", keys.error());
  if (keys->status_code != 200) {
    return Errorf("fetching keys: %s: %s", keys->status, platform::Excerpt(keys->body));
  }
  auto payload = platform::jose::VerifyCompact(rawIDToken, keys->body, SupportedSigningAlgs());
  if (!payload) return Errorf("%v (key set %s)", payload.error(), provider_.JWKSURL);
  Result<nlohmann::json> parsed = platform::ParseJSON(*payload);
  if (!parsed) return Errorf("failed to unmarshal claims: %v", parsed.error());
  if (!parsed->is_object()) return platform::Error("failed to unmarshal claims");
  nlohmann::json claims = std::move(*parsed);
  if (const std::string iss = Text(claims, "iss"); iss != provider_.Issuer) {
    return Errorf("id token issued by a different provider, expected %q got %q", provider_.Issuer, iss);
  }
  bool aud_ok = false;
  if (auto aud = claims.find("aud"); aud != claims.end()) {
    if (aud->is_string()) aud_ok = aud->get<std::string>() == clientID_;
    if (aud->is_array()) {
      for (const auto& a : *aud) aud_ok = aud_ok || (a.is_string() && a.get<std::string>() == clientID_);
    }
  }
  if (!aud_ok) return Errorf("expected audience %q got %s", clientID_, claims.value("aud", nlohmann::json()).dump());
  auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number()) return platform::Error("id token has no valid \"exp\" claim");
  const auto expiry =
      std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(exp->get<double>())));
  if (std::chrono::system_clock::now() > expiry) {
    return Errorf("token is expired (Token Expiry: %d)", static_cast<std::int64_t>(exp->get<double>()));
  }
  return claims;
}

Result<Token> ExchangeToken(const std::string& tokenURL, const std::string& clientID, const std::string& clientSecret,
                            const platform::url::Values& grant) {
  if (auto checked = CheckEndpoint("token_endpoint", tokenURL); !checked) return checked.error();
  auto first = Exchange(tokenURL, clientID, clientSecret, grant, /*in_header=*/true);
  if (first) return first;
  return Exchange(tokenURL, clientID, clientSecret, grant, /*in_header=*/false);
}

bool Provider::SupportsS256() const {
  return std::find(CodeChallengeMethods.begin(), CodeChallengeMethods.end(), platform::pkce::kMethodS256) !=
         CodeChallengeMethods.end();
}

Result<> RevokeToken(const Provider& provider, const std::string& clientID, const std::string& clientSecret,
                     const std::string& token, const std::string& hint) {
  if (provider.RevocationURL.empty()) return platform::Error("the provider names no revocation endpoint");
  if (auto checked = CheckEndpoint("revocation_endpoint", provider.RevocationURL); !checked) return checked.error();
  platform::url::Values form;
  form.Set("token", token);
  form.Set("token_type_hint", hint);
  Result<platform::http::Response> resp = platform::Error("not sent");
  for (bool in_header : {true, false}) {
    resp = PostAsClient(provider.RevocationURL, clientID, clientSecret, form, in_header);
    if (resp && resp->status_code == 200) return {};
  }
  if (!resp) return resp.error();
  return Errorf("the revocation endpoint %s answered %s: %s", provider.RevocationURL, resp->status,
                platform::Excerpt(resp->body));
}

Result<Token> ExchangeCode(const Provider& provider, const std::string& clientID, const std::string& clientSecret,
                           const std::string& code, const std::string& redirectURI, const std::string& codeVerifier) {
  platform::url::Values form;
  form.Set("grant_type", "authorization_code");
  form.Set("code", code);
  form.Set("redirect_uri", redirectURI);
  if (!codeVerifier.empty()) form.Set("code_verifier", codeVerifier);
  return ExchangeToken(provider.TokenURL, clientID, clientSecret, form);
}

const platform::Error ErrInvalidGrant("invalid_grant");
const platform::Error ErrAuthorizationPending("authorization_pending");
const platform::Error ErrSlowDown("slow_down");
const platform::Error ErrAccessDenied("access_denied");
const platform::Error ErrExpiredToken("expired_token");

namespace {

constexpr std::size_t kMaxDeviceAuthorizationBytes = 64 << 10;
constexpr std::string_view kDeviceCodeGrant = "urn:ietf:params:oauth:grant-type:device_code";

// A lifetime or interval of a device authorization, in whole seconds; `fallback` when
// absent or unreadable.
std::chrono::seconds Seconds(const nlohmann::json& doc, const char* key, std::int64_t fallback) {
  auto it = doc.find(key);
  if (it == doc.end()) return std::chrono::seconds(fallback);
  const std::int64_t secs = ExpiresIn(*it);
  return std::chrono::seconds(secs > 0 ? secs : fallback);
}

// The OAuth error of a failed answer ("error" and "error_description"), when it has one.
std::optional<std::pair<std::string, std::string>> OAuthError(const platform::http::Response& resp) {
  Result<nlohmann::json> doc = platform::ParseJSON(resp.body);
  if (!doc || !doc->is_object() || Text(*doc, "error").empty()) return std::nullopt;
  return std::make_pair(Text(*doc, "error"), Text(*doc, "error_description"));
}

}  // namespace

Result<DeviceAuthorization> StartDeviceAuthorization(const Provider& provider, const std::string& clientID,
                                                     const std::string& clientSecret, const std::string& scopes,
                                                     const std::string& nonce) {
  if (provider.DeviceAuthURL.empty()) return platform::Error("the provider offers no device authorization endpoint");
  if (auto checked = CheckEndpoint("device_authorization_endpoint", provider.DeviceAuthURL); !checked) {
    return checked.error();
  }
  platform::url::Values form;
  form.Set("scope", scopes);
  form.Set("nonce", nonce);
  // A public client has no secret to put into a header.
  bool in_form = clientSecret.empty();
  auto resp = PostAsClient(provider.DeviceAuthURL, clientID, clientSecret, form, !in_form);
  if (resp && resp->status_code != 200 && !in_form) {
    in_form = true;
    resp = PostAsClient(provider.DeviceAuthURL, clientID, clientSecret, form, false);
  }
  if (!resp) return resp.error();
  if (resp->status_code != 200) {
    return Errorf("the device authorization endpoint %s answered %s: %s", provider.DeviceAuthURL, resp->status,
                  platform::Excerpt(resp->body));
  }
  if (resp->body.size() > kMaxDeviceAuthorizationBytes) {
    return Errorf("the device authorization endpoint %s answered with more than %d bytes", provider.DeviceAuthURL,
                  kMaxDeviceAuthorizationBytes);
  }
  Result<nlohmann::json> doc = platform::ParseJSON(resp->body);
  if (!doc || !doc->is_object()) {
    // Described, not quoted: a successful answer in a form we cannot read still holds the
    // device code, with which anyone could finish this login.
    return Errorf("cannot parse the device authorization answer of %s (%s)", provider.DeviceAuthURL,
                  platform::http::DescribeBody(*resp));
  }
  DeviceAuthorization device;
  device.DeviceCode = Text(*doc, "device_code");
  device.UserCode = Text(*doc, "user_code");
  device.VerificationURI = Text(*doc, "verification_uri");
  device.VerificationURIComplete = Text(*doc, "verification_uri_complete");
  device.ExpiresIn = Seconds(*doc, "expires_in", 600);
  device.Interval = std::max(Seconds(*doc, "interval", 5), std::chrono::seconds(1));
  device.ClientInForm = in_form;
  for (const auto& [key, value] :
       {std::pair{"device_code", &device.DeviceCode}, std::pair{"user_code", &device.UserCode},
        std::pair{"verification_uri", &device.VerificationURI}}) {
    if (value->empty()) return Errorf("the device authorization answer of %s has no %s", provider.DeviceAuthURL, key);
  }
  for (const auto& [key, value] : {std::pair{"verification_uri", &device.VerificationURI},
                                   std::pair{"verification_uri_complete", &device.VerificationURIComplete}}) {
    if (!value->empty() && !SecureOrLoopback(*value)) {
      return Errorf("the device authorization answer of %s names a %s that is not https: %s", provider.DeviceAuthURL,
                    key, platform::Excerpt(*value, 200));
    }
  }
  return device;
}

Result<Token> PollDeviceToken(const Provider& provider, const std::string& clientID, const std::string& clientSecret,
                              const DeviceAuthorization& device) {
  if (auto checked = CheckEndpoint("token_endpoint", provider.TokenURL); !checked) return checked.error();
  platform::url::Values form;
  form.Set("grant_type", std::string(kDeviceCodeGrant));
  form.Set("device_code", device.DeviceCode);
  auto resp = PostAsClient(provider.TokenURL, clientID, clientSecret, form, !device.ClientInForm);
  if (!resp) return resp.error();
  if (resp->status_code >= 200 && resp->status_code <= 299) {
    auto tok = detail::ParseTokenResponse(*resp);
    if (!tok) return Errorf("%v (token endpoint %s)", tok.error(), provider.TokenURL);
    return tok;
  }
  if (auto oauth = OAuthError(*resp)) {
    const auto& [code, description] = *oauth;
    for (const platform::Error* known : {&ErrAuthorizationPending, &ErrSlowDown, &ErrAccessDenied, &ErrExpiredToken}) {
      if (code == known->Message()) {
        if (description.empty()) return *known;
        return Errorf("%w: %s", *known, platform::Excerpt(description, 200));
      }
    }
  }
  return Errorf("cannot fetch token: %s; response: %s", resp->status, platform::Excerpt(resp->body));
}

}  // namespace oidc
