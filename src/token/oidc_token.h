// The OIDC credential of `token --type=oidc`: hands back the ID token while it is
// valid, refreshes the tokens at the provider when it is not (or, with an access
// token, whenever the provider's token source says so), and records refreshed tokens
// in the kubeconfig so the next run starts from them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "token/exec_credential.h"
#include "cli/command.h"
#include "login/kubeconfig_entries.h"
#include "platform/error.h"

namespace token {

using Time = login::Time;

// Adds the flags that carry the tokens and the provider settings to the token command.
void AddOIDCFlags(cli::Command& cmd);

platform::Result<ExecCredentialStatus> GenerateOIDCExecCredentialStatus(const cli::Command& cmd);

struct tokenOIDCConfig {
  std::string idToken;
  std::string accessToken;
  Time accessTokenExpiryTime = login::kZeroTime;
  std::string refreshToken;
  std::string clientID;
  std::string clientSecret;
  std::string issuerURI;
  std::string idpCertificate;
  std::string kubeConfigPath;
  std::string user;

  bool useComboToken() const { return !accessToken.empty(); }
};

// A producer of token records: the current one while it is valid, a refreshed one
// otherwise.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual platform::Result<login::Token> Token() = 0;
};
using TokenSourceFactory =
    std::function<platform::Result<std::unique_ptr<TokenSource>>(Time startExpiry, const tokenOIDCConfig& cfg)>;

platform::Result<tokenOIDCConfig> parseOIDCTokenFlags(const cli::Command& cmd);
platform::Result<ExecCredentialStatus> generateOIDCExecCredentialStatus(const TokenSourceFactory& factory,
                                                                        const tokenOIDCConfig& cfg);
// Discovers the provider and returns a source that refreshes through its token endpoint.
platform::Result<std::unique_ptr<TokenSource>> createTokenSource(Time startExpiry, const tokenOIDCConfig& cfg);

platform::Result<Time> execCredentialStatusExp(std::string_view idToken, Time accessTokenExpiry);
// The "exp" claim of a JWT, read without checking the signature: only the expiry
// decides whether to refresh, and the API server verifies the token itself.
platform::Result<Time> expirationFromIDToken(std::string_view idToken);
platform::Result<std::int64_t> expirationFromClaims(const nlohmann::json& claims);
Time EarlierTime(Time a, Time b);

platform::Result<> updateKubeConfig(const login::Token& tok, const tokenOIDCConfig& cfg);

// The ID and access tokens as one bearer token: a protocol-buffer message, base64.
platform::Result<std::string> EncodedComboToken(const std::string& idToken, const std::string& accessToken);

}  // namespace token
