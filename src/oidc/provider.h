// The OpenID provider as the login and the refresh of `token` meet it: discovery with the exact issuer
// check, the authorization-code exchange, and the ID-token verifier.
//
// The client authenticates at the provider's endpoints with HTTP Basic or with its ID and
// secret as form fields: first the way that worked last time at that token endpoint (kept
// by tokencache::ClientAuthCache), else the form when discovery lists only that of the
// two, else Basic. It tries the other way only when the answer refuses the client's
// authentication alone (401, or the OAuth error invalid_client): after any other answer,
// or none, the provider may have acted on the request, and a refresh token it accepts
// once, sent again, makes providers that watch for reuse end the whole sign-in. The way
// that worked second is kept for the next run. A public client (no secret) puts its ID
// into the form, with nothing to try after.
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
  std::string RevocationURL;                          // empty: the provider names none
  std::vector<std::string> CodeChallengeMethods;      // "code_challenge_methods_supported"
  std::string DeviceAuthURL;                          // empty: no device authorization grant
  std::vector<std::string> TokenEndpointAuthMethods;  // "token_endpoint_auth_methods_supported"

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

// Posts a grant (its form fields) to the provider's token endpoint, the client
// authenticated as said above. At most 1 MiB of the answer is read. An answer with
// status outside 200 to 299 fails with "cannot fetch token: STATUS; response: BODY",
// recognisable as ErrInvalidGrant when it carries that OAuth error.
platform::Result<Token> ExchangeToken(const Provider& provider, const std::string& clientID,
                                      const std::string& clientSecret, const platform::url::Values& grant);
// The condition of ExchangeToken's error when the provider refuses the grant itself
// ("invalid_grant": a refresh token revoked, expired or spent).
extern const platform::Error ErrInvalidGrant;

// Asks the provider's revocation endpoint (RFC 7009) to revoke `token` (of the kind
// `hint` names: "refresh_token"), the client authenticated as said above. Fails when the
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
// separated) and, as some providers put it into the ID token, `nonce`, the client
// authenticated as said above. At most 64 KiB of the answer is read; an interval
// the provider leaves out is 5 s, and no interval is taken under 1 s. The addresses to
// visit must be https (or http to a loopback host), as CheckEndpoint's are: the person is
// told to open them, and a "javascript:" or plain-http one would be a trap.
platform::Result<DeviceAuthorization> StartDeviceAuthorization(const Provider& provider, const std::string& clientID,
                                                               const std::string& clientSecret,
                                                               const std::string& scopes, const std::string& nonce);

// One poll of the token endpoint with the device code: the tokens once the person has
// signed in; otherwise the provider's error, recognisable by the sentinels above (and
// ErrInvalidGrant). The client authenticates as it did when the code was given.
platform::Result<Token> PollDeviceToken(const Provider& provider, const std::string& clientID,
                                        const std::string& clientSecret, const DeviceAuthorization& device);

}  // namespace oidc
