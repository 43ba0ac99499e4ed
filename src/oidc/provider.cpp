/*
 * Carries out the client's side of OpenID Connect: it finds a provider's endpoints, trades grants
 * for tokens, revokes tokens, runs the device flow and verifies ID tokens. A discovery document,
 * fetched or cached, becomes a Provider, which the later calls take. Token, revocation and
 * device-start requests go through PostAuthenticated, which settles how the client proves itself,
 * and token answers end in TokenAnswer as a Token or an error. StartDeviceAuthorization has to
 * come before PollDeviceToken, because its result carries both the device code and the way of
 * authenticating that each poll reuses.
 */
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
#include "tokencache/client_auth.h"
#include "tokencache/discovery.h"

namespace oidc {

using platform::Errorf;
using platform::Result;

namespace {

// 1 MiB (1,048,576 bytes). PostAsClient sets it on each request, so it bounds revocation and
// device authorization answers as well as token answers.
constexpr std::size_t kMaxTokenResponseBytes = 1 << 20;

// A missing member and one that is not a string both read as empty, so callers test for empty()
// alone: {"access_token": 5} ends up reported as a missing access_token.
std::string Text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// expires_in arrives as a number or, from some providers, as its decimal text.
// A lifetime longer than this means "for a very long time"; it is cut here so that
// adding it to the current time stays within what the clock can hold.
constexpr std::int64_t kMaxLifetimeSeconds = 100LL * 366 * 24 * 3600;

// The result lies between 0 and the cap of 3,162,240,000 seconds, and 0 stands for "no usable
// lifetime". So 3599.7 gives 3599, "3600" gives 3600, and both -5 and "3600s" give 0.
std::int64_t ExpiresIn(const nlohmann::json& v) {
  std::int64_t secs = 0;
  if (v.is_number()) {
    const double d = v.get<double>();
    // The comparison comes before the cast because converting a double that does not fit into
    // int64_t is undefined behaviour.
    secs =
        d >= static_cast<double>(kMaxLifetimeSeconds) ? kMaxLifetimeSeconds : static_cast<std::int64_t>(d > 0 ? d : 0);
  } else if (v.is_string()) {
    const auto& digits = v.get_ref<const std::string&>();
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
    // On overflow from_chars leaves secs untouched, so the cap is set by hand:
    // "99999999999999999999" becomes the cap, while the same digits after a minus sign stay 0.
    if (ec == std::errc::result_out_of_range && !digits.starts_with('-')) secs = kMaxLifetimeSeconds;
    // The whole text must be a number. For "3600s" from_chars has already stored 3600 and stopped
    // at the "s", so the value has to be put back to 0.
    if ((ec != std::errc() && ec != std::errc::result_out_of_range) || end != digits.data() + digits.size()) secs = 0;
  }
  return std::clamp<std::int64_t>(secs, 0, kMaxLifetimeSeconds);
}

}  // namespace

// Form-encoded and plain-text bodies are read as a query string, everything else as JSON, and both
// end in the same JSON object. From "access_token=abc&expires_in=3600" the lifetime arrives as the
// text "3600", which ExpiresIn reads through its string branch.
Result<Token> detail::ParseTokenResponse(const platform::http::Response& resp) {
  nlohmann::json raw = nlohmann::json::object();
  const std::string type = resp.headers.Get("Content-Type");
  if (type.starts_with("application/x-www-form-urlencoded") || type.starts_with("text/plain")) {
    auto form = platform::url::ParseQuery(resp.body);
    if (!form) return Errorf("cannot parse token response: %v", form.error());
    for (const auto& [k, vals] : form->Map()) {
      // Of a repeated field only the first value counts.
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
    // A lifetime that is absent, unreadable or not positive leaves Expiry as Token initialises it,
    // rather than marking the token as expired now.
    if (const std::int64_t secs = ExpiresIn(*it); secs > 0) {
      tok.Expiry = std::chrono::system_clock::now() + std::chrono::seconds(secs);
    }
  }
  // The whole answer is kept, so members without a field of their own stay available. The move has
  // to follow the lookups above, which read from raw.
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
  // Works on a copy because PostAuthenticated may send the same fields twice. Were client_id and
  // client_secret added to the caller's form, a second try with the Basic header would carry the
  // credentials both ways.
  platform::url::Values form = fields;
  platform::http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.max_body_bytes = kMaxTokenResponseBytes;
  if (in_header) {
    // OAuth wants the id and secret form-encoded before they are joined for the Basic header. A
    // secret "a+b" therefore goes out as "a%2Bb", and a colon inside the id cannot be taken for
    // the separator.
    req.basic_auth =
        platform::http::BasicAuth{platform::url::QueryEscape(clientID), platform::url::QueryEscape(clientSecret)};
  } else {
    form.Set("client_id", clientID);
    // A client without a secret identifies itself by client_id alone; the field is left out
    // instead of being sent empty.
    if (!clientSecret.empty()) form.Set("client_secret", clientSecret);
  }
  req.body = form.Encode();
  return platform::http::DefaultClient().Do(req);
}

bool Succeeded(const platform::http::Response& resp) { return resp.status_code >= 200 && resp.status_code <= 299; }

// The OAuth error of a failed answer ("error" and "error_description"), when it has one.
std::optional<std::pair<std::string, std::string>> OAuthError(const platform::http::Response& resp) {
  // The status is not looked at here, so callers that care about success have to test it
  // themselves. A body that is not JSON, not an object or without a non-empty "error" text gives
  // nullopt.
  Result<nlohmann::json> doc = platform::ParseJSON(resp.body);
  if (!doc || !doc->is_object() || Text(*doc, "error").empty()) return std::nullopt;
  return std::make_pair(Text(*doc, "error"), Text(*doc, "error_description"));
}

// Whether the answer refuses the client's authentication and nothing else: only then
// has the provider done nothing with the request, and the other way of authenticating
// is worth a second one.
bool RefusesClientAuth(const platform::http::Response& resp) {
  // A readable error code outranks the status: a 400 with "invalid_client" is a refusal of the
  // client, a 401 with "invalid_grant" is not. The bare 401 counts only when the body names no
  // error.
  if (auto oauth = OAuthError(resp)) return oauth->first == "invalid_client";
  return resp.status_code == 401;
}

bool Lists(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether the client puts its credentials into a Basic header first, as provider.h says.
bool BasicFirst(const Provider& provider, const std::string& clientID,
                const std::optional<tokencache::ClientAuthCache>& kept) {
  // What worked before goes ahead of what the provider lists. The entry is keyed by token endpoint
  // and client id, so without a token endpoint there is nothing to look up.
  if (kept && !provider.TokenURL.empty()) {
    if (auto method = kept->Method(provider.TokenURL, clientID)) return *method == tokencache::kClientSecretBasic;
  }
  const std::vector<std::string>& listed = provider.TokenEndpointAuthMethods;
  // The form goes first only when client_secret_post is listed and client_secret_basic is not. An
  // empty list, both names, or only other methods all lead to the Basic header.
  return !(Lists(listed, tokencache::kClientSecretPost) && !Lists(listed, tokencache::kClientSecretBasic));
}

// A request of the client's to one of the provider's endpoints, and whether the
// credentials of the request answered last were in the Basic header.
struct ClientRequest {
  Result<platform::http::Response> resp;
  bool in_header = false;
};

// The client's POST to `url`, an endpoint of `provider`, authenticated as provider.h
// says; the way that worked second is kept under the provider's token endpoint (a
// failure to keep it costs the next run the refused request again).
ClientRequest PostAuthenticated(const Provider& provider, const std::string& url, const std::string& clientID,
                                const std::string& clientSecret, const platform::url::Values& fields) {
  // Without a secret there is no choice between header and form, so neither the cache nor a second
  // try comes into play.
  if (clientSecret.empty()) return {PostAsClient(url, clientID, clientSecret, fields, false), false};
  std::optional<tokencache::ClientAuthCache> kept;
  // An unavailable cache is no failure: kept stays empty, the provider's list decides the order,
  // and nothing is stored afterwards.
  if (auto found = tokencache::DefaultClientAuthCache()) kept = std::move(*found);
  const bool basic_first = BasicFirst(provider, clientID, kept);
  auto resp = PostAsClient(url, clientID, clientSecret, fields, basic_first);
  // A transport failure also ends here after one request. The provider may have acted on it before
  // the connection broke, and a repeat could present a code that is already spent.
  if (!resp || !RefusesClientAuth(*resp)) return {std::move(resp), basic_first};
  resp = PostAsClient(url, clientID, clientSecret, fields, !basic_first);
  // Only a second try that succeeded is remembered, so a wrong secret, refused both ways, leaves
  // the entry alone. Basic refused with 401 and then the form answered with 200 stores
  // client_secret_post, and the next BasicFirst for this client returns false.
  if (resp && Succeeded(*resp) && kept && !provider.TokenURL.empty()) {
    (void)kept->Put(provider.TokenURL, clientID,
                    basic_first ? tokencache::kClientSecretPost : tokencache::kClientSecretBasic);
  }
  return {std::move(resp), !basic_first};
}

// The tokens of a token endpoint's answer, or the refusal it is.
Result<Token> TokenAnswer(const std::string& tokenURL, const platform::http::Response& resp) {
  // Any 2xx counts as an answer holding tokens; everything else becomes an error with the status
  // and an excerpt of the body.
  if (!Succeeded(resp)) {
    std::string message =
        platform::Sprintf("cannot fetch token: %s; response: %s", resp.status, platform::Excerpt(resp.body));
    // A refused grant carries ErrInvalidGrant as its condition, so callers can tell it from other
    // failures without searching the message text.
    if (auto oauth = OAuthError(resp); oauth && oauth->first == ErrInvalidGrant.Message()) {
      return platform::Error::WithCondition(std::move(message), ErrInvalidGrant);
    }
    return platform::Error(std::move(message));
  }
  auto tok = detail::ParseTokenResponse(resp);
  // ParseTokenResponse does not know which endpoint answered, so the URL joins the message here.
  if (!tok) return Errorf("%v (token endpoint %s)", tok.error(), tokenURL);
  return tok;
}

}  // namespace

namespace {

// https anywhere, plain http on this machine only.
bool SecureOrLoopback(std::string_view raw) {
  // A URL that does not parse or has no host is refused whatever its scheme. The loopback test
  // takes Hostname() rather than host.
  auto u = platform::url::Parse(raw);
  if (!u || u->host.empty()) return false;
  return u->scheme == "https" || (u->scheme == "http" && platform::url::IsLoopbackHost(u->Hostname()));
}

}  // namespace

// Callers run this before anything is sent to the endpoint, so codes, tokens and client secrets do
// not leave over plain http to another machine. The name appears only in the messages.
Result<> CheckEndpoint(std::string_view name, const std::string& url) {
  if (url.empty()) return Errorf("the provider names no %s", name);
  if (!SecureOrLoopback(url)) {
    return Errorf("the provider's %s %s is not https: refused (plain http is taken for a loopback host only)", name,
                  url);
  }
  return {};
}

namespace {

// One trailing slash is dropped, so an issuer ending in "/realm/" and one ending in "/realm" lead
// to the same URL. The issuer itself stays unchanged, because ParseDiscovery compares it exactly,
// slash included.
std::string DiscoveryURL(const std::string& issuer) {
  std::string base = issuer;
  if (base.ends_with('/')) base.pop_back();
  return base + "/.well-known/openid-configuration";
}

}  // namespace

// Fetched and cached documents both pass through here, so a kept one has to meet the same issuer
// check as a new one.
Result<Provider> detail::ParseDiscovery(const std::string& issuer, const std::string& url, std::string_view body) {
  Result<nlohmann::json> parsed = platform::ParseJSON(body);
  if (!parsed) return Errorf("failed to decode provider discovery object from %s: %v", url, parsed.error());
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) {
    return Errorf("failed to decode provider discovery object from %s: %s", url, platform::Excerpt(body));
  }
  // The values are positional and must follow the order of Provider's members; two strings swapped
  // would still compile and send requests to the wrong endpoint. The two empty braces are the
  // lists filled below.
  Provider p{Text(doc, "issuer"),
             Text(doc, "authorization_endpoint"),
             Text(doc, "token_endpoint"),
             Text(doc, "jwks_uri"),
             Text(doc, "revocation_endpoint"),
             {},
             Text(doc, "device_authorization_endpoint"),
             {}};
  for (const auto& [key, names] : {std::pair{"code_challenge_methods_supported", &p.CodeChallengeMethods},
                                   std::pair{"token_endpoint_auth_methods_supported", &p.TokenEndpointAuthMethods}}) {
    // An absent or malformed list stays empty, which BasicFirst reads as "Basic first" and
    // SupportsS256 as "no". Entries that are not strings are skipped.
    if (auto listed = doc.find(key); listed != doc.end() && listed->is_array()) {
      for (const auto& name : *listed) {
        if (name.is_string()) names->push_back(name.get<std::string>());
      }
    }
  }
  // The match is exact, so a differing trailing slash fails. It keeps one issuer's document from
  // standing in for another's, and Verify later holds the token's "iss" against this same value.
  if (p.Issuer != issuer) {
    return Errorf("issuer did not match the issuer returned by provider, expected %q got %q", issuer, p.Issuer);
  }
  return p;
}

// The cache may be null. It receives the raw body rather than the parsed Provider, so a later run
// parses and checks the document again.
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
      // A kept document that no longer parses or matches is not reported; control falls through to
      // a fetch, which replaces the entry when its own document holds up.
      if (auto provider = detail::ParseDiscovery(issuer, DiscoveryURL(issuer), *kept)) {
        return CachedProvider{std::move(*provider), /*FromCache=*/true};
      }
    }
  }
  auto provider = NewProvider(issuer, cache);
  if (!provider) return provider.error();
  return CachedProvider{std::move(*provider), /*FromCache=*/false};
}

// Only public-key signatures are taken. "none" and the HS family are left out: with a
// shared-secret algorithm, a published key could be misused as the secret. The static list lives
// until the program ends, so the returned reference stays valid.
const std::vector<std::string>& SupportedSigningAlgs() {
  static const std::vector<std::string> algs = {"RS256", "RS384", "RS512", "PS256", "PS384",
                                                "PS512", "ES256", "ES384", "ES512"};
  return algs;
}

// The key set is fetched anew on each call, so a key the provider has just rotated in is found, at
// the price of one request per verification.
Result<nlohmann::json> IDTokenVerifier::Verify(const std::string& rawIDToken) const {
  if (auto checked = CheckEndpoint("jwks_uri", provider_.JWKSURL); !checked) return checked.error();
  auto keys = platform::http::DefaultClient().Get(provider_.JWKSURL);
  if (!keys) return Errorf("fetching keys: %v", keys.error());
  if (keys->status_code != 200) {
    return Errorf("fetching keys: %s: %s", keys->status, platform::Excerpt(keys->body));
  }
  // The signature is checked before the payload is parsed, so no claim is read from a token whose
  // signature fails.
  auto payload = platform::jose::VerifyCompact(rawIDToken, keys->body, SupportedSigningAlgs());
  if (!payload) return Errorf("%v (key set %s)", payload.error(), provider_.JWKSURL);
  Result<nlohmann::json> parsed = platform::ParseJSON(*payload);
  if (!parsed) return Errorf("failed to unmarshal claims: %v", parsed.error());
  if (!parsed->is_object()) return platform::Error("failed to unmarshal claims");
  nlohmann::json claims = std::move(*parsed);
  if (const std::string iss = Text(claims, "iss"); iss != provider_.Issuer) {
    return Errorf("id token issued by a different provider, expected %q got %q", provider_.Issuer, iss);
  }
  // The "aud" claim may be one string or an array; in an array one matching entry is enough, so
  // ["other", clientID_] passes. An absent claim or another type leaves aud_ok false.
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
  // There is no leeway for clocks that differ. Fractions are cut first, so an "exp" of 1000.9
  // counts as 1000, and the token is still accepted at exactly that second.
  if (std::chrono::system_clock::now() > expiry) {
    return Errorf("token is expired (Token Expiry: %d)", static_cast<std::int64_t>(exp->get<double>()));
  }
  return claims;
}

// The common path for grants: the caller supplies grant_type and its fields, and the client's
// credentials are added further down in PostAsClient.
Result<Token> ExchangeToken(const Provider& provider, const std::string& clientID, const std::string& clientSecret,
                            const platform::url::Values& grant) {
  if (auto checked = CheckEndpoint("token_endpoint", provider.TokenURL); !checked) return checked.error();
  ClientRequest sent = PostAuthenticated(provider, provider.TokenURL, clientID, clientSecret, grant);
  if (!sent.resp) return sent.resp.error();
  return TokenAnswer(provider.TokenURL, *sent.resp);
}

// A provider that lists no challenge methods counts as not supporting S256.
bool Provider::SupportsS256() const { return Lists(CodeChallengeMethods, platform::pkce::kMethodS256); }

Result<> RevokeToken(const Provider& provider, const std::string& clientID, const std::string& clientSecret,
                     const std::string& token, const std::string& hint) {
  if (provider.RevocationURL.empty()) return platform::Error("the provider names no revocation endpoint");
  if (auto checked = CheckEndpoint("revocation_endpoint", provider.RevocationURL); !checked) return checked.error();
  platform::url::Values form;
  form.Set("token", token);
  form.Set("token_type_hint", hint);
  ClientRequest sent = PostAuthenticated(provider, provider.RevocationURL, clientID, clientSecret, form);
  const Result<platform::http::Response>& resp = sent.resp;
  if (!resp) return resp.error();
  // Only 200 counts as revoked, not any 2xx. By the revocation standard it also answers for a
  // token that was already invalid, so success does not show that the token was still live.
  if (resp->status_code == 200) return {};
  return Errorf("the revocation endpoint %s answered %s: %s", provider.RevocationURL, resp->status,
                platform::Excerpt(resp->body));
}

Result<Token> ExchangeCode(const Provider& provider, const std::string& clientID, const std::string& clientSecret,
                           const std::string& code, const std::string& redirectURI, const std::string& codeVerifier) {
  platform::url::Values form;
  form.Set("grant_type", "authorization_code");
  // The code works once, and redirect_uri must be the one the authorization request named, since
  // the provider compares the two.
  form.Set("code", code);
  form.Set("redirect_uri", redirectURI);
  // The verifier is sent only when there is one; it has to belong to the challenge sent with the
  // authorization request.
  if (!codeVerifier.empty()) form.Set("code_verifier", codeVerifier);
  return ExchangeToken(provider, clientID, clientSecret, form);
}

// These texts are the error codes as providers send them. TokenAnswer and PollDeviceToken compare
// them with the "error" member, so rewording one would stop it from being recognised.
const platform::Error ErrInvalidGrant("invalid_grant");
const platform::Error ErrAuthorizationPending("authorization_pending");
const platform::Error ErrSlowDown("slow_down");
const platform::Error ErrAccessDenied("access_denied");
const platform::Error ErrExpiredToken("expired_token");

namespace {

// 65,536 bytes. The check runs once the body is in memory; the reading itself is bounded by
// kMaxTokenResponseBytes.
constexpr std::size_t kMaxDeviceAuthorizationBytes = 64 << 10;
constexpr std::string_view kDeviceCodeGrant = "urn:ietf:params:oauth:grant-type:device_code";

// A lifetime or interval of a device authorization, in whole seconds; `fallback` when
// absent or unreadable.
std::chrono::seconds Seconds(const nlohmann::json& doc, const char* key, std::int64_t fallback) {
  auto it = doc.find(key);
  if (it == doc.end()) return std::chrono::seconds(fallback);
  // ExpiresIn gives 0 for anything unusable, so an explicit 0 also takes the fallback: an
  // "interval" of 0 or 0.5 becomes 5 seconds, while "10" as text is taken as 10.
  const std::int64_t secs = ExpiresIn(*it);
  return std::chrono::seconds(secs > 0 ? secs : fallback);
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
  ClientRequest sent = PostAuthenticated(provider, provider.DeviceAuthURL, clientID, clientSecret, form);
  const Result<platform::http::Response>& resp = sent.resp;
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
  // Records which way of authenticating was used for the last answer, so polls need not find it
  // out again. A client without a secret always gets true here.
  device.ClientInForm = !sent.in_header;
  // Without any of these three the login cannot go on. The complete URI is a convenience and may
  // be missing.
  for (const auto& [key, value] :
       {std::pair{"device_code", &device.DeviceCode}, std::pair{"user_code", &device.UserCode},
        std::pair{"verification_uri", &device.VerificationURI}}) {
    if (value->empty()) return Errorf("the device authorization answer of %s has no %s", provider.DeviceAuthURL, key);
  }
  for (const auto& [key, value] : {std::pair{"verification_uri", &device.VerificationURI},
                                   std::pair{"verification_uri_complete", &device.VerificationURIComplete}}) {
    // These are the pages where the person signs in, so they are held to the same rule as
    // endpoints. Only the complete URI can still be empty here, as the loop above has ruled that
    // out for the other.
    if (!value->empty() && !SecureOrLoopback(*value)) {
      return Errorf("the device authorization answer of %s names a %s that is not https: %s", provider.DeviceAuthURL,
                    key, platform::Excerpt(*value, 200));
    }
  }
  return device;
}

// Asks once and does not wait. The caller repeats the call at the device's interval while
// ErrAuthorizationPending or ErrSlowDown comes back.
Result<Token> PollDeviceToken(const Provider& provider, const std::string& clientID, const std::string& clientSecret,
                              const DeviceAuthorization& device) {
  if (auto checked = CheckEndpoint("token_endpoint", provider.TokenURL); !checked) return checked.error();
  platform::url::Values form;
  form.Set("grant_type", std::string(kDeviceCodeGrant));
  form.Set("device_code", device.DeviceCode);
  // Goes straight to PostAsClient, since the way of authenticating is known from the start
  // request; a second try inside one poll would also come sooner than the interval allows.
  auto resp = PostAsClient(provider.TokenURL, clientID, clientSecret, form, !device.ClientInForm);
  if (!resp) return resp.error();
  // A 2xx answer skips the error lookup and goes to TokenAnswer as tokens, even if it has an
  // "error" member.
  if (auto oauth = Succeeded(*resp) ? std::nullopt : OAuthError(*resp)) {
    const auto& [code, description] = *oauth;
    for (const platform::Error* known : {&ErrAuthorizationPending, &ErrSlowDown, &ErrAccessDenied, &ErrExpiredToken}) {
      if (code == known->Message()) {
        if (description.empty()) return *known;
        // The %w keeps the known error recognisable to callers while the provider's description is
        // added. Codes outside the four, such as "invalid_grant", drop out of the loop to
        // TokenAnswer.
        return Errorf("%w: %s", *known, platform::Excerpt(description, 200));
      }
    }
  }
  return TokenAnswer(provider.TokenURL, *resp);
}

}  // namespace oidc
