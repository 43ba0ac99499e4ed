/*
 * Decides which way a login goes and, for the direct way, turns command-line options and the
 * cluster's configuration into the record that a login flow takes. LoginMain tries a server URL,
 * then a centralized configuration, then LoginDecentralized. That one has ParseLoginFlags build a
 * checked LoginConfig, picks the auth methods whose name is the preferred one, and copies the
 * settings into an OIDC, LDAP, AWS or Azure AD flow. One LoginConfigSource is passed through all
 * of these steps, so they work from the same content.
 */
#include "login/dispatch.h"

#include <filesystem>
#include <system_error>
#include <tuple>

#include "clientconfig/clusters.h"
#include "clientconfig/load.h"
#include "clientconfig/validate.h"
#include "entries/exec_command.h"
#include "login/aws.h"
#include "login/azure.h"
#include "login/ldap.h"
#include "platform/base/base64.h"
#include "platform/base/format.h"
#include "platform/base/osfile.h"
#include "platform/net/http.h"

namespace login {

using entries::AWSConfig;
using entries::ExecCommandArgs;
using entries::GetExecutablePath;

using clientconfig::v2alpha1::AzureADProviderConfig;
using platform::Errorf;
using platform::Result;

const platform::Error ErrClusterFlagNotSpecified(platform::Sprintf("the %s flag was not specified",
                                                                   std::string("cluster")));

namespace {

// A file named relative to where the login ran, made absolute: `token` runs it again
// from wherever kubectl was started. URLs stay as they are.
std::string AbsoluteLocation(const std::string& location) {
  // For a login run in /home/me, "login.yaml" becomes "/home/me/login.yaml". An empty location
  // stays empty, since that stands for a flag that was not given.
  if (location.empty() || location.find("://") != std::string::npos) return location;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(location, ec);
  // Failing to find the absolute path does not fail the login; the name is kept as it was typed.
  return ec ? location : abs.string();
}

}  // namespace

Result<> LoginMain(std::ostream& out, const LoginOptions& opts, const ServerSideLogins& server_side) {
  // This comes before anything that may read the login configuration, because that can be a URL
  // whose server certificate needs this CA.
  if (!opts.LoginConfigCert.empty()) {
    if (auto r = detail::AddCertToSystemCertPool(opts.LoginConfigCert, "login-config URL"); !r) return r.error();
  }
  // A server URL takes precedence: --login-config is not looked at on this path.
  if (!opts.Server.empty()) {
    if (!server_side.WithServer) return Errorf("login with --server is not available here");
    return server_side.WithServer(out, opts);
  }
  // Read once for both ways: a pipe or a process substitution has its content once,
  // and a URL is fetched once.
  const clientconfig::LoginConfigSource source(opts.LoginConfig);
  if (server_side.WithCentralizedConfig) {
    // The outer optional tells whether the centralized way took the login at all. If it did, its
    // result is final even when it is an error; only nullopt goes on to the direct way.
    if (std::optional<Result<>> centralized = server_side.WithCentralizedConfig(out, opts, source)) {
      return *centralized;
    }
  }
  return detail::LoginDecentralized(out, opts, source);
}

// The label only names the certificate's purpose in the two errors, so a caller can tell which
// flag's file was bad. The read is capped at kMaxCertificateFileBytes, 1 MiB.
Result<> detail::AddCertToSystemCertPool(const std::string& path, const std::string& label) {
  auto data = platform::osfile::ReadFile(path, kMaxCertificateFileBytes);
  if (!data) return Errorf("unable to read %s CA certificate file: %v", label, data.error());
  if (auto r = platform::http::TrustPEM(*data, label); !r) {
    return Errorf("unable to set up %s CA certificate: %v", label, r.error());
  }
  return {};
}

// Checks run from cheap to costly: the grant type and clashing file names are rejected before the
// configuration is read. With no cluster given, the function prints the available ones and returns
// ErrClusterFlagNotSpecified, which LoginDecentralized turns into success.
Result<LoginConfig> detail::ParseLoginFlags(std::ostream& out, const LoginOptions& opts,
                                            const clientconfig::LoginConfigSource& named) {
  LoginConfig cfg;
  auto grant = ParseGrantType(opts.GrantType.empty() ? "auto" : opts.GrantType);
  if (!grant) return Errorf("invalid --grant-type: %v", grant.error());
  cfg.Grant = *grant;
  cfg.Validate = opts.Validate;
  cfg.KubeConfig = opts.KubeConfig;
  const clientconfig::LoginConfigSource* source = &named;
  std::optional<clientconfig::LoginConfigSource> default_source;
  if (named.Location().empty()) {
    auto path = clientconfig::BuildDefaultPath();
    if (!path) return Errorf("could not create default ClientConfig path: %v", path.error());
    // default_source owns the new object for the rest of the function, which keeps the pointer
    // valid. `named` itself stays empty, and the recorded Source below relies on that.
    source = &default_source.emplace(std::move(*path));
  }
  const std::string& location = source->Location();
  // The login goes on to change the kubeconfig, so one name for both flags would have it change
  // the file its configuration comes from.
  if (!location.empty() && !cfg.KubeConfig.empty() && location == cfg.KubeConfig) {
    return Errorf("same file specified for --%s and --%s flags", std::string("kubeconfig"),
                  std::string("login-config"));
  }
  const std::string& cluster = opts.Cluster;
  if (cluster.empty()) {
    auto list = clientconfig::PopulateClustersList(*source);
    if (!list) {
      return Errorf("failed to populate list of clusters in config while parsing flags for login command: %v",
                    list.error());
    }
    out << platform::Sprintf("Please use the --%s flag to specify a cluster from the list below:\n\n",
                             std::string("cluster"));
    if (auto r = clientconfig::ListClusters(out, *list); !r) return Errorf("unable to list clusters: %v", r.error());
    return ErrClusterFlagNotSpecified;
  }
  cfg.ClusterName = cluster;
  auto selected = clientconfig::ReadClientConfig(*source, cluster);
  if (!selected) {
    return Errorf(
        "invoke the login command without the --%s flag to see available cluster options: unable to read "
        "ClientConfig file: %v",
        std::string("cluster"), selected.error());
  }
  cfg.PreferredAuth = opts.PreferredAuth;
  // The override goes into the spec before validation, so the method that is validated is the one
  // that will run. LoginDecentralized compares method names with this spec field, not with
  // cfg.PreferredAuth.
  if (!cfg.PreferredAuth.empty()) selected->Spec.PreferredAuthentication = cfg.PreferredAuth;
  cfg.ClientConfig = *selected;
  if (auto r = clientconfig::ValidateLatestClientConfig(cfg.ClientConfig); !r) {
    return Errorf("invalid ClientConfig selected: %v", r.error());
  }
  cfg.DryRun = opts.DryRun;
  cfg.TokenCache = opts.TokenCache;
  cfg.OnlySession = opts.OnlySession;
  // Keeps the flags as given, not the values worked out from them: an unset user, grant type or
  // login-config location is recorded as empty, without the defaults filled in here. Only the file
  // locations are changed, to absolute ones.
  cfg.Source = {.Cluster = opts.Cluster,
                .User = opts.User,
                .LoginConfig = AbsoluteLocation(named.Location()),
                .LoginConfigCert = AbsoluteLocation(opts.LoginConfigCert),
                .PreferredAuth = opts.PreferredAuth,
                .GrantType = opts.GrantType};
  cfg.User = opts.User;
  // For cluster "prod" and no --user this gives "prod-kestrel-default-user".
  if (cfg.User.empty()) cfg.User = platform::Sprintf("%s-%s", cfg.ClusterName, std::string("kestrel-default-user"));
  // Each tuple holds pointers into opts and cfg, so assigning through dest fills cfg directly. A
  // flag value of "YWxpY2U=" is stored as "alice".
  for (auto [flag, given, dest] : {std::tuple{"ldap-username", &opts.LDAPUserName, &cfg.LDAPUserName},
                                   std::tuple{"ldap-password", &opts.LDAPPassword, &cfg.LDAPPassword}}) {
    // Skips line breaks, so that base64 wrapped at 76 columns (what `base64` prints) is
    // taken as it stands.
    auto decoded = platform::base64::StdDecode(*given);
    if (!decoded) return Errorf("unable to base64 decode the --%s flag: %v", std::string(flag), decoded.error());
    *dest = std::move(*decoded);
  }
  return cfg;
}

// Unlike the plain OIDC branch in LoginDecentralized, scopes and the use of the access token are
// fixed here and not read from the method. The offline_access scope is the one that asks for a
// refresh token.
OIDCConfig detail::AzureOIDCConfig(const LoginConfig& cfg, const AzureADProviderConfig& azure,
                                   const std::string& commandName, const std::string& issuer) {
  const auto& spec = cfg.ClientConfig.Spec;
  OIDCConfig oc;
  oc.CommandName = commandName;
  oc.CommandArgs = ExecCommandArgs();
  oc.ClientID = azure.ClientID;
  oc.KubectlRedirectURI = azure.KubectlRedirectURI;
  oc.IssuerURL = issuer;
  oc.ClusterName = spec.Name;
  oc.ClusterServer = spec.Server;
  oc.User = cfg.User;
  oc.EnableAccessToken = true;
  oc.Scopes = "openid,email,profile,offline_access";
  oc.ClientSecret = azure.ClientSecret;
  oc.KubeConfig = cfg.KubeConfig;
  oc.ClusterCACert = spec.CertificateAuthorityData.value_or("");
  oc.DryRun = cfg.DryRun;
  oc.TokenCache = cfg.TokenCache;
  oc.OnlySession = cfg.OnlySession;
  oc.Source = cfg.Source;
  oc.Grant = cfg.Grant;
  return oc;
}

Result<> detail::AzureADFlowWithIssuerURI(const LoginConfig& cfg, const AzureADProviderConfig& azure,
                                          const std::string& commandName, const std::string& loginBaseURL,
                                          const Terminal& terminal) {
  // The issuer has to be known before the OIDC settings can be built. Taking the base URL as a
  // parameter lets a caller point discovery at another server.
  auto issuer = AzureADIssuerURI(azure.Tenant, loginBaseURL);
  if (!issuer) return Errorf("unable to obtain Issuer URI for Azure AD from Discovery Document: %v", issuer.error());
  if (auto r = MainOIDC(detail::AzureOIDCConfig(cfg, azure, commandName, *issuer), terminal); !r) {
    return Errorf("unable to execute flow for Azure AD: %v", r.error());
  }
  return {};
}

Result<> detail::LoginDecentralized(std::ostream& out, const LoginOptions& opts,
                                    const clientconfig::LoginConfigSource& source) {
  auto cfg = detail::ParseLoginFlags(out, opts, source);
  if (!cfg) {
    if (platform::Is(cfg.error(), ErrClusterFlagNotSpecified)) return {};
    return Errorf("unable to parse login command flags: %v", cfg.error());
  }
  // By now the configuration has been read, the cluster found and its settings validated, so that
  // is what --validate covers. It stops before the executable lookup and before any login flow
  // starts.
  if (cfg->Validate) {
    out << "Validated command input flags.\n";
    return {};
  }
  const auto& spec = cfg->ClientConfig.Spec;
  if (!spec.AuthMethods) return {};
  for (const auto& method : *spec.AuthMethods) {
    // Names need not be unique for this loop: after a successful OIDC, LDAP or AWS flow it goes on
    // to the next entry, while the Azure AD branch returns its result at once. A failing flow ends
    // the login.
    if (method.Name != spec.PreferredAuthentication) continue;
    auto commandName = GetExecutablePath();
    if (!commandName) return Errorf("error getting path to executable: %v", commandName.error());
    // The branches are tried in a fixed order, so an entry with several bodies set uses the first
    // of OIDC, LDAP, AWS and Azure AD.
    if (method.OIDCConfig) {
      const auto& oidc = *method.OIDCConfig;
      OIDCConfig oc;
      oc.CommandName = *commandName;
      oc.CommandArgs = ExecCommandArgs();
      oc.ClientID = oidc.ClientID;
      oc.KubectlRedirectURI = oidc.KubectlRedirectURI;
      oc.IssuerURL = oidc.IssuerURI;
      oc.ClusterName = spec.Name;
      oc.ClusterServer = spec.Server;
      oc.User = cfg->User;
      oc.EnableAccessToken = oidc.EnableAccessToken;
      // This CA is for the identity provider and is handed on as configured; ClusterCACert below
      // is the API server's and becomes empty when the spec has none.
      oc.IDPCACert = oidc.CertificateAuthorityData;
      oc.Scopes = oidc.Scopes;
      oc.ClientSecret = oidc.ClientSecret;
      oc.ExtraParams = oidc.ExtraParams;
      oc.KubeConfig = cfg->KubeConfig;
      oc.ClusterCACert = spec.CertificateAuthorityData.value_or("");
      oc.DryRun = cfg->DryRun;
      oc.TokenCache = cfg->TokenCache;
      oc.OnlySession = cfg->OnlySession;
      oc.Source = cfg->Source;
      oc.Grant = cfg->Grant;
      if (auto r = MainOIDC(oc, Terminal{.Out = &out, .In = nullptr}); !r) {
        return Errorf("OIDC login failed: %v", r.error());
      }
    } else if (method.LDAPConfig) {
      LDAPConfig lc;
      lc.ClusterName = spec.Name;
      lc.ClusterServer = spec.Server;
      lc.User = cfg->User;
      lc.LDAPUserName = cfg->LDAPUserName;
      lc.LDAPPassword = cfg->LDAPPassword;
      // The audience is the API server's address, the same value as ClusterServer.
      lc.Audience = spec.Server;
      lc.LDAPHost = method.LDAPConfig->Host;
      lc.KubeConfig = cfg->KubeConfig;
      lc.ClusterCACert = spec.CertificateAuthorityData.value_or("");
      // The token exchange is passed in as a function, so the LDAP flow can be run with a
      // different one.
      if (auto r = detail::MainLDAPWithSTSFunc(lc, sts::STSToken); !r) {
        return Errorf("LDAP login failed: %v", r.error());
      }
    } else if (method.AWS) {
      AWSConfig ac;
      ac.KubeConfigPath = cfg->KubeConfig;
      ac.User = cfg->User;
      ac.ClusterName = spec.Name;
      ac.ClusterServer = spec.Server;
      ac.ClusterCACert = spec.CertificateAuthorityData.value_or("");
      ac.UpdateAuthInfoOnly = false;
      ac.Region = method.AWS->Region;
      ac.CommandName = *commandName;
      ac.CommandArgs = ExecCommandArgs();
      if (auto r = MainAWS(ac); !r) return Errorf("unable to execute AWS flow: %v", r.error());
    } else if (method.AzureAD) {
      return detail::AzureADFlowWithIssuerURI(*cfg, *method.AzureAD, *commandName, AzureADLoginBaseURL,
                                              Terminal{.Out = &out, .In = nullptr});
    } else {
      // Reached when an entry has the preferred name but none of the four bodies.
      return platform::Error("unsupported auth method specified in PreferredAuthentication method in clientconfig");
    }
  }
  return {};
}

}  // namespace login
