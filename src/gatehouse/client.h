// The one object through which the rest of the program uses the Gatehouse service: it
// ties the service calls, the local token caches under ~/.gatehouse/quarry and the
// kubeconfig writer together. The login command uses GenerateKubeConfig and
// RemoteBootstrap; the other operations serve callers that work with the session a
// login stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "gatehouse/config.h"
#include "gatehouse/kubeconfig.h"
#include "gatehouse/service.h"
#include "gatehouse/token_handlers.h"
#include "platform/base/error.h"
#include "platform/kubeconfig/kubeconfig.h"
#include "platform/net/url.h"

namespace gatehouse {

// The client's sentinels (ErrMissingExecCommand and ErrMissingInstallHint come from
// the kubeconfig writer's checks).
extern const platform::Error ErrNoActiveSessions;    // "no active sessions found on this machine"
extern const platform::Error ErrUserNotLoggedIn;     // "user is not logged in"
extern const platform::Error ErrAdminRequestDenied;  // "request denied"
extern const platform::Error ErrAdminInternal;       // "internal error", not the service's ErrInternal
extern const platform::Error ErrLoginTokenExpired;   // "login token expired, please login again"

// The client's error types. An error of a type answers platform::Is for the type's
// Kind() and never for its cause, whose text it only carries.
struct ErrorLogin {
  static const platform::Error& Kind();
  // "<msg>: <err>".
  static platform::Error New(std::string_view msg, const platform::Error& err);
};
struct ErrorClusterNotFound {
  static const platform::Error& Kind();
  // "unable to find cluster <name>, please check the provided login config".
  static platform::Error New(std::string_view clusterName);
};
struct ErrorModifyKubeconfig {
  static const platform::Error& Kind();
  // "unable to write STS token to kubeconfig: <err>".
  static platform::Error New(const platform::Error& err);
};

struct K8sAuthPluginParams {
  std::string ExecCommand;
  std::string InstallHint;
};

struct KubeConfigParams {
  std::string User;  // empty: "<cluster>-default-user", written back here
  std::string ClusterName;
  std::string KubeConfigPath;  // empty: KUBECONFIG's files, else ~/.kube/config
  bool SkipConfigWrite = false;
  // Present: write an exec entry that runs this plugin instead of a bearer token.
  std::optional<gatehouse::K8sAuthPluginParams> K8sAuthPluginParams;
};

struct DelegatedRCTokenExchangeParams {
  std::string RCToken;
  std::string KubernetesSAToken;  // empty: no actor is sent
  std::string Audience;
};

struct GatehouseSTSTokenExchangeResponse {
  std::string AccessToken;
  std::string IssuedTokenType;
  std::string TokenType;
  std::int64_t ExpiresIn = 0;  // seconds
};

struct KubernetesSATokenExchangeResponse {
  std::string AccessToken;
  std::string IssuedTokenType;
  std::string SubjectTokenType;
  std::int64_t ExpiresIn = 0;  // seconds
};

struct DeferRCTokenParams {
  std::string RCToken;
  std::string KubernetesSAToken;
  std::optional<std::map<std::string, std::vector<std::string>>> Delegates;
  std::chrono::nanoseconds ExpiryWindow{0};
  bool AllowCapTTL = false;
};

struct DeferRCTokenResponse {
  std::string DeferredRCToken;
};

struct UndeferRCTokenParams {
  std::string DeferredRCToken;
  std::string KubernetesSAToken;
};

struct UndeferRCTokenResponse {
  std::string RCToken;
};

struct AdminListSessionsParams {
  std::int64_t PageSize = 0;
};

struct AdminListSessionsResponse {
  std::vector<Session> Sessions;
};

struct AdminSessionRevocationParams {
  std::string User;
};

struct AdminSessionRevocationResponse {
  std::int64_t NumSessionsAffected = 0;
};

// The administrator calls, made with the stored login token. It refers to the client
// it came from, which must outlive it.
class Admin {
 public:
  Admin(const TokenAcquirer& tokenAcquirer, const LoginTokenHandler& loginTokenHandler)
      : token_acquirer_(tokenAcquirer), login_token_handler_(loginTokenHandler) {}

  // Every page, in order; no session is returned when any page fails.
  platform::Result<AdminListSessionsResponse> ListUserSessions(const AdminListSessionsParams& params) const;
  platform::Result<AdminSessionRevocationResponse> RevokeUserSessions(const AdminSessionRevocationParams& params) const;

 private:
  platform::Result<std::string> LoginToken() const;

  const TokenAcquirer& token_acquirer_;
  const LoginTokenHandler& login_token_handler_;
};

class GatehouseClient {
 public:
  // A client on a service of the caller's choice (tests put one of their own in), with
  // the stores under the home directory; `out` receives what the client prints.
  GatehouseClient(std::unique_ptr<TokenAcquirer> tokenAcquirer, platform::url::URL loginURI,
                  std::vector<Cluster> clusters, std::string cliSurface, std::ostream& out);

  // A new login in the browser (or without one); the session token replaces the stored
  // one and every cached STS token is dropped.
  platform::Result<> SSOLogin(bool noBrowser);
  // The half of a no-browser login that runs on the machine with the browser.
  platform::Result<> RemoteBootstrap(const std::string& remoteBootstrapURL);
  // Revokes the stored session at the service, then clears both stores.
  platform::Result<> SSOLogout();
  // A token for `audience`: from the cache or the stored session with useLocalStore,
  // else from a new browser login (not cached).
  platform::Result<TokenRecord> FetchAudiencedToken(const std::string& audience, bool useLocalStore);
  // Logs in as the parameters say and writes the cluster's entries; params.User is
  // filled in when it was empty.
  platform::Result<platform::kubeconfig::Config> GenerateKubeConfig(KubeConfigParams& params, bool useLocalStore,
                                                                    bool noBrowser);
  platform::Result<KubernetesSATokenExchangeResponse> KubernetesSATokenExchange(const std::string& serviceAccountToken,
                                                                                const std::string& audience) const;
  platform::Result<GatehouseSTSTokenExchangeResponse> DelegatedRCTokenExchange(
      const DelegatedRCTokenExchangeParams& params) const;
  platform::Result<DeferRCTokenResponse> DeferRCToken(const DeferRCTokenParams& params) const;
  platform::Result<UndeferRCTokenResponse> UndeferRCToken(const UndeferRCTokenParams& params) const;
  gatehouse::Admin Admin() const { return gatehouse::Admin(*token_acquirer_, login_token_handler_); }

 private:
  // The browser login's token for `audience`, refused when it has no token.
  platform::Result<TokenRecord> CodeFlowToken(const AuthorizationCodeFlowParams& params) const;

  std::unique_ptr<TokenAcquirer> token_acquirer_;
  platform::url::URL login_uri_;
  std::vector<Cluster> clusters_;
  LoginTokenHandler login_token_handler_;
  STSTokenHandler sts_token_handler_;
  std::string cli_surface_;  // "quarry" or "bramble": chooses the code flow's texts
  std::ostream* out_;
};

// The client for the service and clusters of a centralized login configuration;
// `cliSurface` is "bramble" for a login from a server URL, "quarry" from a file.
platform::Result<std::unique_ptr<GatehouseClient>> NewGatehouseClientFromCentralizedLoginConfigForAPI(
    const CentralizedLoginConfig& config, const std::string& cliSurface);

}  // namespace gatehouse
