/*
 * Turns a stored OIDC credential into a source of current tokens. createTokenSource runs discovery
 * once, then hands the token endpoint and the starting tokens to a refreshingTokenSource, whose
 * Token() answers from memory until expiry is near and then spends the refresh token. Discovery
 * and refresh both go through the process-wide HTTP client, so a provider with a private CA needs
 * addIDPCertificate to run before createTokenSource. Failures come back as Result errors, and JSON
 * is parsed with exceptions turned off.
 */
#include "oidc_plugin/auth/token/token_source.h"

#include <charconv>
#include <chrono>

#include <nlohmann/json.hpp>

#include "oidc_plugin/auth/token/oidc_token.h"
#include "platform/base64.h"
#include "platform/format.h"
#include "platform/http.h"
#include "platform/url.h"

namespace oidc_plugin::auth::token {

using platform::Errorf;
using platform::Result;

namespace {

// Newlines are ignored because base64 text is often wrapped. The result is only decoded bytes;
// whether they hold a certificate is left to the callers.
Result<std::string> decodeIDPCertificate(const std::string& base64PEM) {
  auto pem = platform::base64::StdDecode(base64PEM, /*ignore_newlines=*/true);
  if (!pem) return Errorf("unable to decode %s certificate: %v", kIDPCertLabel, pem.error());
  return pem;
}

struct Endpoints {
  std::string authURL;
  std::string tokenURL;
};

Result<Endpoints> discover(const std::string& issuer) {
  std::string base = issuer;
  if (base.ends_with('/')) base.pop_back();
  const std::string wellKnown = base + "/.well-known/openid-configuration";
  auto resp = platform::http::DefaultClient().Get(wellKnown);
  if (!resp) return resp.error();
  if (resp->status_code != 200) return Errorf("%s: %s", resp->status, resp->body);
  auto doc = nlohmann::json::parse(resp->body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Errorf("failed to decode provider discovery object: %s", resp->body);
  }
  // A field that is absent or not a string reads as empty text, so a document without "issuer"
  // fails the comparison below unless the configured issuer is empty too.
  auto text = [&](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // A provider that names another issuer is not the one the token was issued by.
  if (text("issuer") != issuer) {
    return Errorf("issuer did not match the issuer returned by provider, expected %q got %q", issuer,
                  text("issuer"));
  }
  return Endpoints{text("authorization_endpoint"), text("token_endpoint")};
}

// expires_in arrives as a number or, from some providers, as its decimal text.
std::int64_t expiresIn(const nlohmann::json& v) {
  // The cast drops a fraction: 3599.9 becomes 3599.
  if (v.is_number()) return static_cast<std::int64_t>(v.get<double>());
  if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    std::int64_t secs = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
    // The whole text must be digits, with an optional minus sign: "3600" gives 3600, while "3600s"
    // stops early and falls through to 0, which the caller treats as no lifetime given.
    if (ec == std::errc() && end == text.data() + text.size()) return secs;
  }
  return 0;
}

// Both answer formats are brought into one JSON object first, so the field lookups below need not
// know which one arrived.
Result<out::Token> parseTokenResponse(const platform::http::Response& resp) {
  nlohmann::json raw = nlohmann::json::object();
  const std::string type = resp.headers.Get("Content-Type");
  // Matching the start of the header lets parameters such as "; charset=utf-8" follow. Form values
  // are all stored as strings, so expires_in from a form takes the text branch of expiresIn.
  if (type.starts_with("application/x-www-form-urlencoded") || type.starts_with("text/plain")) {
    auto form = platform::url::ParseQuery(resp.body);
    if (!form) return Errorf("cannot parse token response: %v", form.error());
    for (const auto& [k, vals] : form->Map()) {
      if (!vals.empty()) raw[k] = vals.front();
    }
  } else {
    raw = nlohmann::json::parse(resp.body, nullptr, /*allow_exceptions=*/false);
    if (raw.is_discarded() || !raw.is_object()) return platform::Error("cannot parse token response as JSON");
  }
  auto text = [&](const char* key) {
    auto it = raw.find(key);
    return it != raw.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  out::Token tok;
  tok.AccessToken = text("access_token");
  tok.TokenType = text("token_type");
  tok.RefreshToken = text("refresh_token");
  if (auto it = raw.find("expires_in"); it != raw.end()) {
    // Without a positive lifetime Expiry keeps its default.
    if (const std::int64_t secs = expiresIn(*it); secs > 0) {
      tok.Expiry = std::chrono::system_clock::now() + std::chrono::seconds(secs);
    }
  }
  // The move must come after the last lookup, since text() and the expires_in search read raw.
  tok.raw = std::move(raw);
  if (tok.AccessToken.empty()) return platform::Error("server response missing access_token");
  return tok;
}

class refreshingTokenSource : public TokenSource {
 public:
  refreshingTokenSource(out::Token start, Endpoints endpoints, std::string clientID, std::string clientSecret)
      : current_(std::move(start)),
        endpoints_(std::move(endpoints)),
        clientID_(std::move(clientID)),
        clientSecret_(std::move(clientSecret)) {}

  // Replaces current_ only after a successful refresh, so a failed one leaves the old tokens in
  // place for the next call. There is no locking around current_.
  Result<out::Token> Token() override {
    using namespace std::chrono_literals;
    // A token counts as expired 10 seconds early, so it does not run out on its way to the server:
    // with an expiry of 12:00:00 it is still returned at 11:59:50 and refreshed after that. A zero
    // expiry means unknown and never triggers a refresh.
    const bool valid = !current_.AccessToken.empty() &&
                       (out::IsZero(current_.Expiry) || !(current_.Expiry - 10s < std::chrono::system_clock::now()));
    if (valid) return current_;
    auto fresh = refresh();
    if (!fresh) return fresh.error();
    // A provider may leave refresh_token out when the old one stays in use; without this copy the
    // next refresh would send an empty one.
    if (fresh->RefreshToken.empty()) fresh->RefreshToken = current_.RefreshToken;
    current_ = *fresh;
    return current_;
  }

 private:
  // Client credentials in a Basic header first, as most providers want; in the form
  // on a second attempt, for providers that accept only that.
  Result<out::Token> refresh() const {
    auto first = exchange(/*inHeader=*/true);
    if (first) return first;
    // When both attempts fail, the caller sees the error of this second one.
    return exchange(/*inHeader=*/false);
  }

  Result<out::Token> exchange(bool inHeader) const {
    platform::url::Values form;
    form.Set("grant_type", "refresh_token");
    form.Set("refresh_token", current_.RefreshToken);
    platform::http::Request req;
    req.method = "POST";
    req.url = endpoints_.tokenURL;
    req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    if (inHeader) {
      // OAuth 2.0 wants ID and secret form-encoded before they go into the Basic header, so a ":"
      // inside the ID cannot be taken for the separator.
      req.basic_auth = platform::http::BasicAuth{platform::url::QueryEscape(clientID_),
                                                 platform::url::QueryEscape(clientSecret_)};
    } else {
      form.Set("client_id", clientID_);
      if (!clientSecret_.empty()) form.Set("client_secret", clientSecret_);
    }
    req.body = form.Encode();
    auto resp = platform::http::DefaultClient().Do(req);
    if (!resp) return resp.error();
    if (resp->status_code < 200 || resp->status_code > 299) {
      // Caps the quoted answer at 512 bytes to keep the error message short.
      std::string body = resp->body.substr(0, 512);
      return Errorf("cannot fetch token: %s: response: %s", resp->status, body);
    }
    return parseTokenResponse(*resp);
  }

  out::Token current_;
  Endpoints endpoints_;
  std::string clientID_;
  std::string clientSecret_;
};

}  // namespace

// Looks for the PEM marker without parsing the certificate or touching the trust pool.
Result<> checkIDPCertificate(const std::string& base64PEM) {
  auto pem = decodeIDPCertificate(base64PEM);
  if (!pem) return pem.error();
  if (pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return Errorf("could not append %s CA certificate to certificate pool", kIDPCertLabel);
  }
  return {};
}

Result<> addIDPCertificate(const std::string& base64PEM) {
  // No CA given means the trust pool stays as it is.
  if (base64PEM.empty()) return {};
  if (auto roots = platform::http::LoadSystemRoots(); !roots) {
    return Errorf("could not get system cert pool: %v", roots.error());
  }
  auto pem = decodeIDPCertificate(base64PEM);
  if (!pem) return pem.error();
  auto added = platform::http::AddTrustedCertificates(*pem);
  if (!added) return added.error();
  // Text that decodes but yields no certificate is an error here, not a silent no-op.
  if (*added == 0) return Errorf("could not append %s CA certificate to certificate pool", kIDPCertLabel);
  return {};
}

Result<std::unique_ptr<TokenSource>> createTokenSource(Time startExpiry, const tokenOIDCConfig& cfg) {
  auto endpoints = discover(cfg.issuerURI);
  if (!endpoints) return Errorf("error creating provider object for issuer %q: %v", cfg.issuerURI, endpoints.error());
  out::Token start;
  start.AccessToken = cfg.accessToken;
  start.RefreshToken = cfg.refreshToken;
  start.Expiry = startExpiry;
  // Puts the ID token where a token response would carry it, so readers of raw find it before the
  // first refresh as well.
  start.raw = nlohmann::json{{"id_token", cfg.idToken}};
  return std::unique_ptr<TokenSource>(
      new refreshingTokenSource(std::move(start), std::move(*endpoints), cfg.clientID, cfg.clientSecret));
}

}  // namespace oidc_plugin::auth::token
