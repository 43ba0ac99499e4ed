// The OpenID provider as the login and the refresh of `token` meet it: discovery with the exact issuer
// check, the authorization-code exchange, and the ID-token verifier.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "oidc/token.h"
#include "platform/base/error.h"
#include "platform/net/http.h"
#include "platform/net/url.h"
#include "tokencache/discovery.h"

namespace oidc {

// The endpoints a provider's discovery document names, and the PKCE methods it takes.
struct Provider {
  std::string Issuer;
  std::string AuthURL;
  std::string TokenURL;
  std::string JWKSURL;
  std::string RevocationURL;                      // empty: the provider names none
  std::vector<std::string> CodeChallengeMethods;  // "code_challenge_methods_supported"
  std::string DeviceAuthURL;                      // empty: no device authorization grant

  bool SupportsS256() const;
};

// GETs issuer (one trailing "/" removed) + "/.well-known/openid-configuration" with the
// process-wide client; the document must come with status 200 and name `issuer`
// exactly, trailing "/" and all, or the tokens it signs would be checked against an
// issuer it does not claim. With a cache, a document that holds up is kept there for
// the next run, as long as its Cache-Control allows.
platform::Result<Provider> NewProvider(const std::string& issuer, tokencache::DiscoveryCache* cache = nullptr);

// The provider as a fresh document in the cache describes it, else NewProvider (which
// keeps the new document). FromCache tells callers that the document may be outdated:
// when its token endpoint fails, they ask NewProvider once more.
struct CachedProvider {
  Provider provider;
  bool FromCache = false;
};
platform::Result<CachedProvider> NewCachedProvider(const std::string& issuer, tokencache::DiscoveryCache* cache);

// Fails unless `url`, the endpoint the discovery document names `name` ("token_endpoint",
// "jwks_uri"), is https, or plain http to a loopback host: what these endpoints receive
// (the client secret, codes, refresh tokens) or hand back (the keys that decide which ID
// tokens are believed) must not cross a network in the clear, whatever a document
// fetched over https says. Each request to such an endpoint is checked where it is sent.
platform::Result<> CheckEndpoint(std::string_view name, const std::string& url);

// The signature algorithms an ID token may use.
const std::vector<std::string>& SupportedSigningAlgs();

// Verifies ID tokens of one provider for one client: a signature by a key of the
// provider's key set (fetched at each verification) with one of SupportedSigningAlgs,
// "iss" equal to the provider's issuer, "aud" holding the client ID, "exp" not past.
class IDTokenVerifier {
 public:
  IDTokenVerifier(Provider provider, std::string clientID)
      : provider_(std::move(provider)), clientID_(std::move(clientID)) {}
  // The token's claims.
  platform::Result<nlohmann::json> Verify(const std::string& rawIDToken) const;

 private:
  Provider provider_;
  std::string clientID_;
};

// Posts a grant (its form fields) to a token endpoint. The client authenticates with
// HTTP Basic first and, if that request fails, once more with its ID and secret as form
// fields, for providers that accept only those. At most 1 MiB of the answer is read.
platform::Result<Token> ExchangeToken(const std::string& tokenURL, const std::string& clientID,
                                      const std::string& clientSecret, const platform::url::Values& grant);
// The condition of ExchangeToken's error when the provider refuses the grant itself
// ("invalid_grant": a refresh token revoked, expired or spent).
extern const platform::Error ErrInvalidGrant;

// Asks the provider's revocation endpoint (RFC 7009) to revoke `token` (of the kind
// `hint` names: "refresh_token"), authenticating as ExchangeToken does. Fails when the
// provider names no endpoint or does not answer 200.
platform::Result<> RevokeToken(const Provider& provider, const std::string& clientID, const std::string& clientSecret,
                               const std::string& token, const std::string& hint);

// ExchangeToken of an authorization-code grant at the provider's token endpoint, with
// the PKCE verifier when the authorization request carried its challenge.
platform::Result<Token> ExchangeCode(const Provider& provider, const std::string& clientID,
                                     const std::string& clientSecret, const std::string& code,
                                     const std::string& redirectURI, const std::string& codeVerifier = "");

namespace detail {

// A discovery document's provider; `url` names where it came from in messages.
platform::Result<Provider> ParseDiscovery(const std::string& issuer, const std::string& url, std::string_view body);

// A token endpoint's answer: a JSON object or, when the Content-Type says so, a form;
// access_token is required. Declared here for its fuzz target.
platform::Result<Token> ParseTokenResponse(const platform::http::Response& resp);

}  // namespace detail

// A device authorization (RFC 8628): what the person is shown, and what the polls of
// the token endpoint send.
struct DeviceAuthorization {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  std::string VerificationURIComplete;  // empty: the provider gave none
  std::chrono::seconds ExpiresIn{0};
  std::chrono::seconds Interval{0};
  // How the client authenticated when the provider took it, so that every poll does
  // the same (a poll that failed and was sent again would count twice against the
  // interval).
  bool ClientInForm = false;
};

// What a poll of the token endpoint may answer instead of tokens (RFC 8628, 3.5); the
// errors PollDeviceToken returns are these, with the provider's description.
extern const platform::Error ErrAuthorizationPending;  // "authorization_pending"
extern const platform::Error ErrSlowDown;              // "slow_down"
extern const platform::Error ErrAccessDenied;          // "access_denied"
extern const platform::Error ErrExpiredToken;          // "expired_token"

// Asks the provider's device authorization endpoint for a code, for `scopes` (space
// separated) and, as some providers put it into the ID token, `nonce`. The client
// authenticates as ExchangeToken does. At most 64 KiB of the answer is read; an interval
// the provider leaves out is 5 s, and no interval is taken under 1 s. The addresses to
// visit must be https (or http to a loopback host), as CheckEndpoint's are: the person is
// told to open them, and a "javascript:" or plain-http one would be a trap.
platform::Result<DeviceAuthorization> StartDeviceAuthorization(const Provider& provider, const std::string& clientID,
                                                               const std::string& clientSecret,
                                                               const std::string& scopes, const std::string& nonce);

// One poll of the token endpoint with the device code: the tokens once the person has
// signed in; otherwise the provider's error, recognisable by the sentinels above.
platform::Result<Token> PollDeviceToken(const Provider& provider, const std::string& clientID,
                                        const std::string& clientSecret, const DeviceAuthorization& device);

}  // namespace oidc
