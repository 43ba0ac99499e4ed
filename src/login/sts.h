// The token exchange with the identity service inside the cluster: a credential (the
// subject token) goes in, an access token for the cluster comes out. The service is
// reached through a port-forward tunnel, and its certificate is checked against the
// cluster's CA alone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/net/http.h"

namespace login::sts {

struct STSParams {
  std::string Audience;
  std::string SubjectToken;
  std::string SubjectTokenType;
  std::string CACert;  // PEM
};

// What a successful exchange hands back.
struct STSTokenResult {
  std::string AccessToken;
  std::int32_t ExpiresIn = 0;  // seconds
};

// The exchange as the LDAP login takes it, so that another can take its place.
using TokenExchange = std::function<platform::Result<STSTokenResult>(const STSParams&)>;

// The request body, members in the order the service expects.
struct TokenExchangeRequest {
  std::string GrantType;
  std::string Audience;
  std::string RequestedTokenType;
  std::string SubjectToken;
  std::string SubjectTokenType;
};

struct TokenExchangeResponse {
  std::string AccessToken;
  std::string IssuedTokenType;
  std::string TokenType;
  std::int32_t ExpiresIn = 0;
  std::string RefreshToken;
  std::string Error;
  std::string ErrorDescription;
};

// Failures callers recognise with platform::Is.
extern const platform::Error ErrMarshalTokenRequest;     // "failed to marshal STS Token Request to JSON"
extern const platform::Error ErrCACertNotProvided;       // "certificateAuthorityData is not provided ..."
extern const platform::Error ErrSTSTokenNotObtained;     // "could not obtain an STS token"
extern const platform::Error ErrSTSEndpointUnreachable;  // "STS endpoint is not reachable. ..."
extern const platform::Error ErrReadTokenResponse;       // "unable to read STS Token Response"
extern const platform::Error ErrParseTokenResponse;      // "unable to parse STS Token Response"

inline constexpr std::string_view kIdentityServiceNamespace = "kestrel-identity-service";
inline constexpr std::string_view kIdentityServiceEndpoints = "gatehouse";
inline constexpr std::uint32_t kSTSPort = 15001;
inline constexpr std::string_view kSTSURL = "https://127.0.0.1:15001/sts/v1beta/token";

// Exchanges through a tunnel to the identity service of the cluster at Audience,
// authenticating the tunnel with the subject token.
platform::Result<STSTokenResult> STSToken(const STSParams& params);

// The compact JSON body of a request.
platform::Result<std::string> MarshalTokenExchangeRequest(const TokenExchangeRequest& req);
// A response body read as leniently as the service may write it: member names match
// exactly or else without regard to case, unknown members are ignored.
platform::Result<TokenExchangeResponse> UnmarshalTokenExchangeResponse(std::string_view body);

namespace detail {

platform::Result<STSTokenResult> STSTokenFromResponse(const platform::http::Response& resp);

// The exchange at `url`, every connection made by `dial`.
platform::Result<STSTokenResult> STSTokenUsingDialContext(const STSParams& params, const std::string& url,
                                                          platform::http::Dialer dial);

}  // namespace detail

}  // namespace login::sts
