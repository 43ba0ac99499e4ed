/*
 * Drives logins against the Gatehouse service and keeps two local stores in step: the login token,
 * and the STS tokens obtained with it, one per audience. SSOLogin fills the first and empties the
 * second, FetchAudiencedToken reads the second or exchanges the login token, and SSOLogout revokes
 * the login token and clears both. GenerateKubeConfig builds on these to write a cluster's entry.
 * The exchange and defer calls at the end send tokens given by the caller and touch neither store.
 * The administrator calls authenticate with the stored login token.
 */
#include "gatehouse/client.h"

#include <utility>
#include <variant>

#include "gatehouse/cred_store.h"
#include "platform/base/base64.h"
#include "platform/base/format.h"
#include "platform/base/stdio.h"

namespace gatehouse {

using platform::Error;
using platform::Errorf;
using platform::Result;

// Callers tell these apart by identity through platform::Is, so code below returns them as they
// are or wraps them with %w; putting one in as text would lose that.
const Error ErrNoActiveSessions("no active sessions found on this machine");
const Error ErrUserNotLoggedIn("user is not logged in");
const Error ErrAdminRequestDenied("request denied");
const Error ErrAdminInternal("internal error");
const Error ErrLoginTokenExpired("login token expired, please login again");

namespace {

// Wall-clock time, because expiry times are stored on disk and compared in later runs, where a
// steady clock would mean nothing.
Time Now() { return std::chrono::system_clock::now(); }

// Read errors are passed on unchanged, so that callers can tell a missing store from an unreadable
// one. Expiry is not checked here: FetchAudiencedToken refuses an expired token, while logout and
// the administrator calls still send it.
Result<LoginTokenRecord> ReadLoginToken(const LoginTokenHandler& handler) {
  auto record = handler.ReadFromLocalStore(LoginTokenRecordKey{});
  if (!record) return record.error();
  // The handler returns a variant that can also hold an STS token record, hence the check of what
  // came back.
  const auto* login = std::get_if<LoginTokenRecord>(&*record);
  if (login == nullptr) return Error("the login token store gave back something other than a login token");
  return *login;
}

// The administrator calls' failures in the client's own terms, so that a caller tells
// "denied" from "internal" without knowing the service layer.
Error AdminError(const Error& err) {
  // Both service errors become one. Only ErrAdminInternal is wrapped; the original error is added
  // as text for the reader.
  if (platform::Is(err, ErrInternal) || platform::Is(err, ErrTokenExchangeFailed)) {
    return Errorf("%w: %v", ErrAdminInternal, err);
  }
  // The bare error is returned, without the service's own text. Failures that match neither test
  // go through unchanged.
  if (platform::Is(err, ErrRequestWasDenied)) return ErrAdminRequestDenied;
  return err;
}

}  // namespace

// A local static is built on first use, so the kind is ready even during static initialisation
// elsewhere, and every call returns the same object for comparison.
const Error& ErrorLogin::Kind() {
  static const Error kind("login error");
  return kind;
}

// The cause goes in as text, so a caller can recognise a login error by its kind but cannot test
// for what lay beneath it.
Error ErrorLogin::New(std::string_view msg, const Error& err) {
  return Error::WithCondition(platform::Sprintf("%s: %v", msg, err), Kind());
}

const Error& ErrorClusterNotFound::Kind() {
  static const Error kind("cluster not found");
  return kind;
}

Error ErrorClusterNotFound::New(std::string_view clusterName) {
  return Error::WithCondition(
      platform::Sprintf("unable to find cluster %v, please check the provided login config", clusterName), Kind());
}

const Error& ErrorModifyKubeconfig::Kind() {
  static const Error kind("kubeconfig not modified");
  return kind;
}

// As in ErrorLogin, the cause survives only as text; the condition tells this failure from a
// failed sign-in.
Error ErrorModifyKubeconfig::New(const Error& err) {
  return Error::WithCondition(platform::Sprintf("unable to write STS token to kubeconfig: %v", err), Kind());
}

Result<std::string> Admin::LoginToken() const {
  auto login = ReadLoginToken(login_token_handler_);
  if (!login) {
    // Only a missing store means "not logged in". Other read failures are reported as they are, so
    // that a damaged or locked store is not mistaken for a logout.
    if (platform::Is(login.error(), platform::ErrNotExist)) return ErrUserNotLoggedIn;
    return login.error();
  }
  // An administrator's expired session is the service's to refuse.
  return login->TokenValue;
}

// Without a stored login token this returns before any request is sent.
Result<AdminListSessionsResponse> Admin::ListUserSessions(const AdminListSessionsParams& params) const {
  auto token = LoginToken();
  if (!token) return token.error();
  auto sessions = ListAllUserSessions(token_acquirer_, *token, params.PageSize);
  if (!sessions) return AdminError(sessions.error());
  return AdminListSessionsResponse{std::move(*sessions)};
}

// The stored token identifies the administrator, and params.User names the person whose sessions
// end.
Result<AdminSessionRevocationResponse> Admin::RevokeUserSessions(const AdminSessionRevocationParams& params) const {
  auto token = LoginToken();
  if (!token) return token.error();
  auto revoked = token_acquirer_.RevokeUserSessions({.User = params.User, .AdminLoginToken = *token});
  if (!revoked) return AdminError(revoked.error());
  return AdminSessionRevocationResponse{revoked->NumSessionsAffected};
}

// Takes over the acquirer but only points to `out`, which must outlive the client. The two stores
// share a directory but not a file, so the STS tokens can be dropped while the login token stays.
GatehouseClient::GatehouseClient(std::unique_ptr<TokenAcquirer> tokenAcquirer, platform::url::URL loginURI,
                                 std::vector<Cluster> clusters, std::string cliSurface, std::ostream& out)
    : token_acquirer_(std::move(tokenAcquirer)),
      login_uri_(std::move(loginURI)),
      clusters_(std::move(clusters)),
      login_token_handler_(std::make_unique<LoginTokenJSONStore>(std::string(kCredstoreDirectory),
                                                                 std::string(kLoginTokenStoreFileName))),
      sts_token_handler_(
          std::make_unique<STSTokenJSONStore>(std::string(kCredstoreDirectory), std::string(kSTSTokenStoreFileName))),
      cli_surface_(std::move(cliSurface)),
      out_(&out) {}

Result<std::unique_ptr<GatehouseClient>> NewGatehouseClientFromCentralizedLoginConfigForAPI(
    const CentralizedLoginConfig& config, const std::string& cliSurface) {
  auto service = NewGatehouseService(config.Spec.GatehouseLoginURI, config.Spec.GatehouseCertificateAuthorityData);
  if (!service) return Errorf("failed to initialise Gatehouse client: %v", service.error());
  // Copied out before the service is moved. Within one call the order in which arguments are
  // evaluated is not fixed, so the address could be read from an emptied service.
  platform::url::URL login_uri = service->LoginURI();
  return std::make_unique<GatehouseClient>(std::make_unique<GatehouseService>(std::move(*service)),
                                           std::move(login_uri), config.Spec.Cluster, cliSurface, platform::Stdout());
}

// The acquirer's answer has two layers: an error, or a success that may hold no token. Callers of
// this function need a token, so the empty success becomes an error too.
Result<TokenRecord> GatehouseClient::CodeFlowToken(const AuthorizationCodeFlowParams& params) const {
  auto record = token_acquirer_->AuthorizationCodeFlow(params);
  if (!record) return record.error();
  // Only the remote-bootstrap half ends without a token, and it is never asked for here.
  if (!*record) return Error("the login ended without a token");
  return **record;
}

Result<> GatehouseClient::SSOLogin(bool noBrowser) {
  // An empty audience asks for the login token itself; an audience is named only when a token for
  // a cluster or service is wanted.
  auto record = CodeFlowToken(
      {.LoginURI = login_uri_, .NoBrowser = noBrowser, .RemoteBootstrapURL = "", .Audience = "", .CLISurface = ""});
  if (!record) return ErrorLogin::New("unable to perform SSO login", record.error());
  const LoginTokenRecord login{record->Token, record->ExpiryTime};
  // Checked before storing, so that a dead token does not replace a login that may still work.
  if (Expired(login.ExpiryTime, Now())) return Error("received expired login token");
  if (auto stored = login_token_handler_.PersistInLocalStore(login); !stored) {
    return Errorf("unable to persist login token in local credstore: %w", stored.error());
  }
  // Tokens left from an earlier login may belong to another user, and FetchAudiencedToken would
  // serve them without looking at the login token. This runs after the new token is stored, so if
  // it fails the call reports an error although the login token is already saved.
  if (auto removed = sts_token_handler_.RemoveLocalStore(); !removed) {
    return Errorf("unable to remove obsolete STS tokens from local credstore: %w", removed.error());
  }
  *out_ << "You are now logged in.\n";
  return {};
}

// Runs only this machine's half of a login that finishes elsewhere. Success without a token is
// normal here, so CodeFlowToken is not used, and nothing is stored.
Result<> GatehouseClient::RemoteBootstrap(const std::string& remoteBootstrapURL) {
  auto done = token_acquirer_->AuthorizationCodeFlow({.LoginURI = login_uri_,
                                                      .NoBrowser = true,
                                                      .RemoteBootstrapURL = remoteBootstrapURL,
                                                      .Audience = "",
                                                      .CLISurface = cli_surface_});
  if (!done) return done.error();
  return {};
}

Result<> GatehouseClient::SSOLogout() {
  auto login = ReadLoginToken(login_token_handler_);
  if (!login) {
    if (platform::Is(login.error(), platform::ErrNotExist)) return ErrNoActiveSessions;
    return Errorf("read from Login Token store: %v", login.error());
  }
  // Revoked even when expired: the service may still hold the session.
  if (auto revoked = token_acquirer_->TokenRevocationFlow({.Token = login->TokenValue, .TokenTypeHint = "login_token"});
      !revoked) {
    // Returning before the stores are cleared keeps the token, so a logout that failed, for
    // example with the network down, can be tried again.
    return Errorf("revoke Login Token: %v", revoked.error());
  }
  if (auto removed = login_token_handler_.RemoveFromLocalStore(LoginTokenRecordKey{}); !removed) {
    return Errorf("clear Login Token store: %w", removed.error());
  }
  if (auto removed = sts_token_handler_.RemoveLocalStore(); !removed) {
    return Errorf("clear STS Token store: %w", removed.error());
  }
  return {};
}

// Tries the cheapest source first: the cached STS token, then an exchange of the login token. With
// useLocalStore false it signs in through the browser instead, and neither reads nor writes a
// store.
Result<TokenRecord> GatehouseClient::FetchAudiencedToken(const std::string& audience, bool useLocalStore) {
  if (!useLocalStore) {
    auto record = CodeFlowToken(
        {.LoginURI = login_uri_, .NoBrowser = false, .RemoteBootstrapURL = "", .Audience = audience, .CLISurface = ""});
    if (!record) return Errorf("unable to obtain STS token response from Gatehouse server: %v", record.error());
    return record;
  }
  // A cache that cannot be read (missing, busy, wrong permissions) is only bypassed.
  if (auto cached = sts_token_handler_.ReadFromLocalStore(STSTokenRecordKey{audience}); cached) {
    // The comparison is strict: a token that expires at 12:00:00 is no longer used at 12:00:00.
    if (const auto* sts = std::get_if<STSTokenRecord>(&*cached); sts != nullptr && Now() < sts->ExpiryTime) {
      return TokenRecord{sts->TokenValue, sts->ExpiryTime};
    }
  }
  // Reached only when the cache had nothing usable, so a live cached token is served even if the
  // login token is missing or expired.
  auto login = ReadLoginToken(login_token_handler_);
  if (!login) return ErrorLogin::New("unable to obtain login token from local credstore", login.error());
  // Saves a request that is bound to fail, and gives callers an error of its own that tells the
  // person to log in again.
  if (Expired(login->ExpiryTime, Now())) return ErrLoginTokenExpired;
  // The lifetime counts from before the request, so the expiry is never later than the
  // service meant it.
  const Time requested = Now();
  auto exchanged = token_acquirer_->TokenExchangeFlow({.SubjectToken = login->TokenValue,
                                                       .SubjectTokenType = std::string(oauth::kTokenTypeLoginToken),
                                                       .Audience = audience,
                                                       .ActorToken = "",
                                                       .ActorTokenType = ""});
  if (!exchanged) {
    return Errorf("unable to obtain STS token response from Gatehouse server for audience %v: %v", audience,
                  exchanged.error());
  }
  // A one-hour lifetime requested at 10:00:00 and answered at 10:00:05 ends at 11:00:00, not
  // 11:00:05.
  const Time expiry = ExpiryAfter(requested, exchanged->ExpiresIn);
  // A token that could not be cached is still good for this caller.
  (void)sts_token_handler_.PersistInLocalStore(STSTokenRecord{audience, exchanged->AccessToken, expiry});
  return TokenRecord{exchanged->AccessToken, expiry};
}

// Finds the cluster, checks its CA, collects either an exec command or a bearer token, and merges
// the entry into the kubeconfig. Everything that can fail without a sign-in is checked before one
// starts. `params` is also an output, since an empty User is filled in.
Result<platform::kubeconfig::Config> GatehouseClient::GenerateKubeConfig(KubeConfigParams& params, bool useLocalStore,
                                                                         bool noBrowser) {
  const Cluster* cluster = nullptr;
  // Names must match exactly, and the first of two equal names wins. The pointer stays good
  // because the list is not changed during the call.
  for (const Cluster& c : clusters_) {
    if (c.Name == params.ClusterName) {
      cluster = &c;
      break;
    }
  }
  if (cluster == nullptr) return ErrorClusterNotFound::New(params.ClusterName);
  // Written back so that the caller learns the name used: cluster "prod" gives
  // "prod-default-user".
  if (params.User.empty()) params.User = platform::Sprintf("%s-%s", cluster->Name, std::string("default-user"));
  // The service's configuration holds the CA as base64; checked before the sign-in, so
  // that bad data leaves no trace on disk and costs the person no login.
  auto ca = platform::base64::StdDecode(cluster->CertificateAuthorityData);
  if (!ca) {
    return ErrorModifyKubeconfig::New(
        Errorf("unable to modify kubeconfig: %w",
               Errorf("certificate for cluster %q is not base64 encoded: %w", params.ClusterName, ca.error())));
  }
  // Fills the fields that both kinds of credentials share, through their common base, so the two
  // branches cannot drift apart. The CA goes in decoded.
  const auto target = [&](UserCreds& creds) {
    creds.KubeConfigPath = params.KubeConfigPath;
    creds.User = params.User;
    creds.ClusterName = params.ClusterName;
    creds.ClusterServer = cluster->Server;
    creds.ClusterCACert = *ca;
    creds.SkipConfigWrite = params.SkipConfigWrite;
  };

  std::unique_ptr<UserCreds> creds;
  // With plugin settings no sign-in happens here: the entry names a command that fetches tokens
  // later. kubectl shows the install hint when that command is not found.
  if (params.K8sAuthPluginParams) {
    if (params.K8sAuthPluginParams->ExecCommand.empty()) return ErrMissingExecCommand;
    if (params.K8sAuthPluginParams->InstallHint.empty()) return ErrMissingInstallHint;
    auto exec = std::make_unique<UserExecCreds>();
    target(*exec);
    exec->ExecCommand = params.K8sAuthPluginParams->ExecCommand;
    exec->InstallHint = params.K8sAuthPluginParams->InstallHint;
    creds = std::move(exec);
  } else {
    // Without a browser the code flow is run directly and useLocalStore has no effect, so a cached
    // token is not used. Either way the audience is the cluster's name.
    Result<TokenRecord> token = noBrowser ? CodeFlowToken({.LoginURI = login_uri_,
                                                           .NoBrowser = true,
                                                           .RemoteBootstrapURL = "",
                                                           .Audience = params.ClusterName,
                                                           .CLISurface = cli_surface_})
                                          : FetchAudiencedToken(params.ClusterName, useLocalStore);
    if (!token) return token.error();
    // A token that is dead on arrival would leave a kubeconfig that fails at once.
    if (Expired(token->ExpiryTime, Now())) {
      return Errorf("the Gatehouse server returned an expired token for cluster %v", params.ClusterName);
    }
    auto bearer = std::make_unique<UserTokenCreds>();
    target(*bearer);
    bearer->BearerToken = token->Token;
    creds = std::move(bearer);
  }
  // Both kinds of credentials are merged through the base pointer, and a failure carries the
  // kubeconfig condition, so callers can tell it from a failed sign-in.
  auto merged = creds->ModifyKubeConfig();
  if (!merged) return ErrorModifyKubeconfig::New(merged.error());
  return merged;
}

// The service account token is the only proof of identity here, so this works on a machine where
// nobody has logged in. The result is handed back and not cached.
Result<KubernetesSATokenExchangeResponse> GatehouseClient::KubernetesSATokenExchange(
    const std::string& serviceAccountToken, const std::string& audience) const {
  auto exchanged = token_acquirer_->TokenExchangeFlow({.SubjectToken = serviceAccountToken,
                                                       .SubjectTokenType = std::string(oauth::kTokenTypeServiceAccount),
                                                       .Audience = audience,
                                                       .ActorToken = "",
                                                       .ActorTokenType = ""});
  if (!exchanged) {
    return Errorf("failed to exchange Kubernetes service account token for an STS token: %v", exchanged.error());
  }
  return KubernetesSATokenExchangeResponse{.AccessToken = exchanged->AccessToken,
                                           .IssuedTokenType = exchanged->IssuedTokenType,
                                           .SubjectTokenType = exchanged->TokenType,
                                           .ExpiresIn = exchanged->ExpiresIn.value_or(0)};
}

// The RC token is the subject, the identity the new token stands for, and the service account
// token is the actor that uses it. All of these fields are strings, so swapping the two would
// still compile.
Result<GatehouseSTSTokenExchangeResponse> GatehouseClient::DelegatedRCTokenExchange(
    const DelegatedRCTokenExchangeParams& params) const {
  auto exchanged = token_acquirer_->TokenExchangeFlow({.SubjectToken = params.RCToken,
                                                       .SubjectTokenType = std::string(oauth::kTokenTypeJWT),
                                                       .Audience = params.Audience,
                                                       .ActorToken = params.KubernetesSAToken,
                                                       .ActorTokenType = std::string(oauth::kTokenTypeServiceAccount)});
  if (!exchanged) return Errorf("failed to exchange an RC token for an STS token: %v", exchanged.error());
  // A response that gives no lifetime is reported as 0.
  return GatehouseSTSTokenExchangeResponse{.AccessToken = exchanged->AccessToken,
                                           .IssuedTokenType = exchanged->IssuedTokenType,
                                           .TokenType = exchanged->TokenType,
                                           .ExpiresIn = exchanged->ExpiresIn.value_or(0)};
}

// The fields are passed on unchecked, so limits on the delegates and the window are the service's
// to enforce. The token returned here is what UndeferRCToken takes.
Result<DeferRCTokenResponse> GatehouseClient::DeferRCToken(const DeferRCTokenParams& params) const {
  auto deferred = token_acquirer_->DeferRCToken({.RCToken = params.RCToken,
                                                 .KubernetesSAToken = params.KubernetesSAToken,
                                                 .Delegates = params.Delegates,
                                                 .ExpiryWindow = params.ExpiryWindow,
                                                 .AllowCapTTL = params.AllowCapTTL});
  if (!deferred) return Errorf("failed to defer the RC token: %v", deferred.error());
  return DeferRCTokenResponse{deferred->DeferredRCToken};
}

// Reverses DeferRCToken and needs a service account token as well as the deferred one. The RC
// token it returns fits the RCToken field of DelegatedRCTokenExchange.
Result<UndeferRCTokenResponse> GatehouseClient::UndeferRCToken(const UndeferRCTokenParams& params) const {
  auto undeferred = token_acquirer_->UndeferRCToken(
      {.DeferredRCToken = params.DeferredRCToken, .KubernetesSAToken = params.KubernetesSAToken});
  if (!undeferred) return Errorf("failed to undefer the deferred RC token: %v", undeferred.error());
  return UndeferRCTokenResponse{undeferred->RCToken};
}

}  // namespace gatehouse
