// The network side of the OIDC credential: the provider's trust anchor, discovery and
// the refresh-token grant. Kept apart so the still-valid path never reaches the HTTP
// client, its TLS library or the system's CA bundle.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "entries/kubeconfig_entries.h"
#include "platform/base/error.h"

namespace token {

using Time = platform::Time;

// The settings of `token --type=oidc`: the tokens the exec entry carries and the
// provider they came from.
struct TokenOIDCConfig {
  std::string idToken;
  std::string accessToken;
  Time accessTokenExpiryTime = platform::kZeroTime;
  std::string refreshToken;
  std::string clientID;
  std::string clientSecret;
  std::string issuerURI;
  std::string idpCertificate;
  std::string kubeConfigPath;
  std::string user;

  bool UseComboToken() const { return !accessToken.empty(); }
};

// A producer of token records: the current one while it is valid, a refreshed one
// otherwise.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual platform::Result<oidc::Token> Token() = 0;
};
using TokenSourceFactory =
    std::function<platform::Result<std::unique_ptr<TokenSource>>(Time start_expiry, const TokenOIDCConfig& cfg)>;

// The label under which the provider's CA appears in messages.
inline constexpr const char* kIDPCertLabel = "Identity provider Cert";

namespace detail {

// Adds the provider's CA to the process-wide trust pool (loading the system's roots
// first). Done only before the first request to the provider.
platform::Result<> AddIDPCertificate(const std::string& base64_pem);

// Decodes the provider's CA (base64 of PEM) and checks that it holds a certificate
// block, without loading anything: the same failures as adding it, found early.
platform::Result<> CheckIDPCertificate(const std::string& base64_pem);

// Discovers the provider and returns a source that refreshes through its token endpoint.
platform::Result<std::unique_ptr<TokenSource>> CreateTokenSource(Time start_expiry, const TokenOIDCConfig& cfg);

}  // namespace detail

}  // namespace token
