// The OIDC credential of `token --type=oidc`: hands back the ID token while it is
// valid, refreshes the tokens at the provider when it is not (or, with an access
// token, whenever the provider's token source says so), and records refreshed tokens
// in the kubeconfig so the next run starts from them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "entries/kubeconfig_entries.h"
#include "platform/base/error.h"
#include "platform/kubeconfig/kubeconfig.h"
#include "token/exec_credential.h"
#include "token/token_source.h"

namespace token {

// The credential for the settings of one run: the ID token while it is valid, else
// (or always, with an access token) what the provider's token source hands back.
platform::Result<ExecCredentialStatus> GenerateOIDCExecCredentialStatus(const TokenOIDCConfig& cfg);

// The condition of a refresh whose answer brings no ID token that can be handed back
// (none, or one whose expiry cannot be read) when the one held has run out. Like a
// refresh token the provider refuses (oidc::ErrInvalidGrant), only a new login mends it;
// the refresh and access tokens of the answer are kept all the same.
extern const platform::Error ErrNoIDToken;

// Where a run's tokens are kept between runs, and how runs take turns refreshing them.
class TokenHome {
 public:
  virtual ~TokenHome() = default;
  // Called once a refresh is due; the turn lasts until the home is destroyed. The
  // tokens kept there now, when another run has refreshed them since kubectl started
  // this one; nothing when they are the run's own.
  virtual platform::Result<std::optional<TokenOIDCConfig>> TakeTurn(const TokenOIDCConfig& given) = 0;
  // Keeps refreshed tokens for the runs that follow.
  virtual platform::Result<> Keep(const oidc::Token& tok, const TokenOIDCConfig& cfg) = 0;
  // The command that signs the person in again, named when Keep failed: the provider
  // may have spent the refresh token that stays behind.
  virtual std::string LoginCommand() const = 0;
};

// The kubeconfig entry's arguments, the form the login writes by default: turns are
// taken under the refresh lock of the kubeconfig's files, and refreshed tokens go into
// the user's entry.
class KubeconfigTokenHome : public TokenHome {
 public:
  platform::Result<std::optional<TokenOIDCConfig>> TakeTurn(const TokenOIDCConfig& given) override;
  platform::Result<> Keep(const oidc::Token& tok, const TokenOIDCConfig& cfg) override;
  std::string LoginCommand() const override { return "kubectl kestrel login"; }

 private:
  std::optional<platform::kubeconfig::RefreshLock> turn_;
};

Time EarlierTime(Time a, Time b);
// The moment `secs` after the Unix epoch, clamped so that absurd values cannot
// overflow the clock's representation.
Time FromUnixSeconds(std::int64_t secs);

// How long a run that must refresh waits for another run's refresh to end.
inline constexpr std::chrono::seconds kRefreshLockWait{30};
// How often the new tokens are written before the run gives up on saving them.
inline constexpr int kWriteAttempts = 3;

// The ID and access tokens as one bearer token: a protocol-buffer message, base64.
platform::Result<std::string> EncodedComboToken(const std::string& idToken, const std::string& accessToken);

namespace detail {

platform::Result<Time> ExecCredentialStatusExp(std::string_view idToken, Time accessTokenExpiry);

platform::Result<std::int64_t> ExpirationFromClaims(const nlohmann::json& claims);

// The claims of a JWT (a JSON object), read without checking the signature: what the
// token says of itself, which nobody has verified.
platform::Result<nlohmann::json> ClaimsFromIDToken(std::string_view idToken);

// The "exp" claim of a JWT, read without checking the signature: only the expiry
// decides whether to refresh, and the API server verifies the token itself.
platform::Result<Time> ExpirationFromIDToken(std::string_view idToken);

platform::Result<ExecCredentialStatus> GenerateOIDCExecCredentialStatus(const TokenSourceFactory& factory,
                                                                        const TokenOIDCConfig& cfg);
platform::Result<ExecCredentialStatus> GenerateOIDCExecCredentialStatus(const TokenSourceFactory& factory,
                                                                        const TokenOIDCConfig& cfg, TokenHome& home);

// Whether the tokens of `cfg`, valid until `expiry`, must be refreshed at `now`.
bool RefreshDue(const TokenOIDCConfig& cfg, Time expiry, Time now);

// The credential for tokens that need no refresh: the ID token, or with an access
// token the combo token of both.
platform::Result<ExecCredentialStatus> StatusOf(const TokenOIDCConfig& cfg, Time expiry);

// The run's settings with the tokens the kubeconfig's entry for `given.user` holds,
// when that entry is of the same provider, client and form and holds other tokens
// than `given` (another run has refreshed since kubectl read it); nullopt otherwise.
std::optional<TokenOIDCConfig> StoredTokens(const platform::kubeconfig::Config& kubeconfig,
                                            const TokenOIDCConfig& given);

// Writes the refreshed tokens into the user's entry, read again under kubectl's lock
// so that changes made meanwhile stay. The entry's command stays while it leads to this
// program.
platform::Result<> UpdateKubeConfig(const oidc::Token& tok, const TokenOIDCConfig& cfg);

}  // namespace detail

}  // namespace token
