// The OIDC browser login: a local server, the person's browser sent on to the
// provider, the code that comes back exchanged and its ID token verified, and the
// tokens written into the kubeconfig. Azure AD logins come here too once their issuer
// is known (azure.h).
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "entries/kubeconfig_entries.h"
#include "login/grant.h"
#include "platform/base/error.h"
#include "platform/net/httpserver.h"
#include "platform/net/url.h"
#include "tokencache/session.h"

namespace login {

struct OIDCConfig {
  std::string CommandName;
  std::vector<std::string> CommandArgs;
  std::string ClientID;
  std::string KubectlRedirectURI;
  std::string IssuerURL;
  std::string ClusterName;
  std::string ClusterServer;
  std::string User;
  bool EnableAccessToken = false;
  std::string IDPCACert;  // base64 of PEM
  std::string Scopes;     // comma-separated
  std::string ClientSecret;
  std::string ExtraParams;  // comma-separated key=value
  std::string KubeConfig;
  std::string ClusterCACert;  // PEM bytes
  bool DryRun = false;
  // Keep the tokens and the client secret in the token cache, out of the kubeconfig.
  bool TokenCache = false;
  // Only this session's record is written (options.h).
  std::string OnlySession;
  // How the login was asked for, kept beside the cached session.
  tokencache::LoginSource Source;
  // How the authorization is obtained (grant.h); auto: the browser where one can be
  // reached.
  GrantType Grant = GrantType::kAuto;
};

// Where a login that needs the person's terminal (the device code to enter, the address
// to paste) meets them; unset: standard output and standard input.
struct Terminal {
  std::ostream* Out = nullptr;
  std::istream* In = nullptr;
};

// Runs the whole login the chosen way. The browser login returns when the first result
// of the browser round trip arrives, or the local server fails for good (there is no
// time limit); the device grant when the provider answers its polls for good or the code
// expires; the pasted address once a line is read.
platform::Result<> MainOIDC(const OIDCConfig& cfg, const Terminal& terminal = {});

// The result queue the handlers deliver to: an empty optional means success.
using ResultSlot = platform::httpserver::OneSlot<std::optional<platform::Error>>;

struct OIDCHandlers {
  platform::httpserver::Handler login;
  platform::httpserver::Handler callback;
};

// The text the browser shows when the login fails before anything was written.
inline constexpr const char* kFailurePage =
    "Authentication unsuccessful. Please see terminal output or contact your cluster administrator.\n";

namespace detail {

// Adds the key=value items of `extra` to `query`, stopping at the first malformed one.
void AddParamsToQuery(platform::url::Values& query, const std::string& extra);

// Writes the login's tokens and client secret into the session's cache record, and how
// the login was asked for beside it; the key it is kept under.
// With `only` (a key), a session under another key is not written.
platform::Result<std::string> CacheSession(const entries::OIDCOutConfig& oc, const std::string& scopes,
                                           const tokencache::LoginSource& source, const std::string& only = "");

// 16 random bytes, base64 with the URL alphabet and padding.
platform::Result<std::string> GenerateRandomString();

// The redirect URI's port, "80" when it names none (https too).
platform::Result<std::string> ParsePort(const std::string& redirectURI);

// The redirect URI's decoded path, "/" when it has none.
platform::Result<std::string> ParseSubPath(const std::string& redirectURI);

// Discovers the provider and builds the "/login" and callback handlers.
platform::Result<OIDCHandlers> SetUpOIDCClient(ResultSlot& results, const OIDCConfig& cfg, const std::string& state,
                                               const std::string& nonce);

}  // namespace detail

}  // namespace login
