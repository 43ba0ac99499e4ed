// The identifiers of OAuth 2.0 token exchange (RFC 8693) and the token types the services
// this program talks to name, in one place.
#pragma once

#include <string_view>

namespace login::oauth {

inline constexpr std::string_view kGrantTypeTokenExchange = "urn:ietf:params:oauth:grant-type:token-exchange";
inline constexpr std::string_view kTokenTypeAccessToken = "urn:ietf:params:oauth:token-type:access_token";
inline constexpr std::string_view kTokenTypeJWT = "urn:ietf:params:oauth:token-type:jwt";
// The Gatehouse service's own: its login session, a Kubernetes service account, an AWS
// caller identity.
inline constexpr std::string_view kTokenTypeLoginToken = "urn:k8s:params:oauth:token-type:login_token";
inline constexpr std::string_view kTokenTypeServiceAccount = "urn:k8s:params:oauth:token-type:serviceaccount";
inline constexpr std::string_view kTokenTypeAWS = "urn:halyard:params:oauth:token-type:aws";

}  // namespace login::oauth
