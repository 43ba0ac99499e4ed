#include "cli/login.h"

#include <cstdlib>

#include "login/aws.h"
#include "login/azure.h"
#include "login/common.h"
#include "login/ldap.h"
#include "cli/commands.h"
#include "cli/listclusters.h"
#include "clientconfig/validate.h"
#include "clientconfig/load.h"
#include "platform/base64.h"
#include "platform/format.h"
#include "platform/osfile.h"

namespace cli {

std::shared_ptr<Command> newCmdLogin(std::ostream& out) {
  auto cmd = std::make_shared<Command>(
      "login",
      "Perform the login flows to generate authenticated kubeconfig files for the kubectl client. "
      "Will allow kubectl to authenticate calls to the Kubernetes API server");
  cmd->StringFlag("cluster", "",
                  "(Optional) Specifies the cluster to authenticate to. If not specified, user will be "
                  "prompted to choose a cluster from the available options")
      .StringFlag("user", "",
                  "(Optional) If configuring multiple user accounts in the same kubectl config file, you "
                  "can specify a username to differentiate between them")
      .StringFlag("login-config", "",
                  "(Optional) Specifies the configuration yaml file for login. Can be a file path or a URL")
      .StringFlag("login-config-cert", "",
                  "(Optional) Specifies the CA certificate file to be added to trusted pool for making "
                  "HTTPS connections to a login-config URL ")
      .StringFlag("kubeconfig", "",
                  "(Optional) Specifies the output location for the kubeconfig file where credentials "
                  "are stored")
      .StringFlag("server", "", "(Optional) URL of the API server")
      .BoolFlag("dry-run", "(Optional) Prints out the generated kubectl commands and does not execute them")
      .BoolFlag("validate", "").Hidden()
      .BoolFlag("insecure-skip-tls-verify", "").Hidden()
      .StringFlag("ldap-username", "", "(Optional) base64 encoded username for LDAP credentials").Hidden()
      .StringFlag("ldap-password", "", "(Optional) base-64 encoded password for LDAP credentials").Hidden()
      .StringFlag("preferred-auth", "", "(Optional) preferred authentication method to use").Hidden()
      .BoolFlag("remote-login", "(Optional) Starts remote-browser login")
      .StringFlag("remote-bootstrap", "",
                  "(Optional) Continue a previously initiated login using the remote bootstrap URL "
                  "printed out in the original device");
  cmd->SetRun([&out](Command& c, const std::vector<std::string>& args) { return loginMain(out, c, args); });
  return cmd;
}

}  // namespace cli

namespace cli {

using clientconfig::v2alpha1::AzureADProviderConfig;
using platform::Errorf;
using platform::Result;

namespace {

// The leading arguments of exec entries when running under the bramble tool.
std::vector<std::string> commandArgs() {
  if (std::getenv("BRAMBLE_AUTH_PLUGIN") != nullptr) return {"kestrel", "auth"};
  return {};
}

Result<> notSupportedYet(const char* what) { return Errorf("%s is not supported yet", std::string(what)); }

}  // namespace

const std::string& clusterFlagNotSpecifiedMessage() {
  static const std::string message = platform::Sprintf("the %s flag was not specified", std::string("cluster"));
  return message;
}

Result<> loginMain(std::ostream& out, Command& cmd, const std::vector<std::string>&) {
  const std::string certFile = cmd.GetString("login-config-cert");
  if (!certFile.empty()) {
    if (auto r = addCertToSystemCertPool(certFile, "login-config URL"); !r) return r.error();
  }
  // Server-side logins (a server URL, or a centralized login configuration) are not
  // built yet; refusing is better than quietly taking the direct way instead.
  if (!cmd.GetString("server").empty()) return notSupportedYet("login with --server");
  return loginDecentralized(out, cmd);
}

Result<> addCertToSystemCertPool(const std::string& path, const std::string& label) {
  auto data = platform::osfile::ReadFile(path);
  if (!data) return Errorf("unable to read %s CA certificate file: %v", label, data.error());
  if (auto r = clientconfig::AddCertToTrustedRoot(platform::base64::StdEncode(*data), label); !r) {
    return Errorf("unable to set up %s CA certificate: %v", label, r.error());
  }
  return {};
}

Result<loginConfig> parseLoginFlags(std::ostream& out, Command& cmd) {
  loginConfig cfg;
  cfg.Validate = cmd.GetBool("validate");
  cfg.KubeConfig = cmd.GetString("kubeconfig");
  std::string location = cmd.GetString("login-config");
  if (location.empty()) {
    auto path = clientconfig::BuildDefaultPath();
    if (!path) return Errorf("could not create default ClientConfig path: %v", path.error());
    location = std::move(*path);
  }
  if (!location.empty() && !cfg.KubeConfig.empty() && location == cfg.KubeConfig) {
    return Errorf("same file specified for --%s and --%s flags", std::string("kubeconfig"),
                  std::string("login-config"));
  }
  const std::string cluster = cmd.GetString("cluster");
  if (cluster.empty()) {
    auto list = populateClustersList(location);
    if (!list) {
      return Errorf("failed to populate list of clusters in config while parsing flags for login command: %v",
                    list.error());
    }
    out << platform::Sprintf("Please use the --%s flag to specify a cluster from the list below:\n\n",
                             std::string("cluster"));
    if (auto r = listClusters(out, *list); !r) return Errorf("unable to list clusters: %v", r.error());
    return platform::Error(clusterFlagNotSpecifiedMessage());
  }
  cfg.ClusterName = cluster;
  auto selected = clientconfig::ReadClientConfig(location, cluster);
  if (!selected) {
    return Errorf(
        "invoke the login command without the --%s flag to see available cluster options: unable to read "
        "ClientConfig file: %v",
        std::string("cluster"), selected.error());
  }
  cfg.PreferredAuth = cmd.GetString("preferred-auth");
  if (!cfg.PreferredAuth.empty()) selected->Spec.PreferredAuthentication = cfg.PreferredAuth;
  cfg.ClientConfig = *selected;
  if (auto r = clientconfig::ValidateLatestClientConfig(cfg.ClientConfig); !r) {
    return Errorf("invalid ClientConfig selected: %v", r.error());
  }
  cfg.DryRun = cmd.GetBool("dry-run");
  cfg.User = cmd.GetString("user");
  if (cfg.User.empty()) cfg.User = platform::Sprintf("%s-%s", cfg.ClusterName, std::string("kestrel-default-user"));
  for (auto [flag, dest] : {std::pair{"ldap-username", &cfg.LDAPUserName}, std::pair{"ldap-password", &cfg.LDAPPassword}}) {
    auto decoded = platform::base64::StdDecode(cmd.GetString(flag));
    if (!decoded) return Errorf("unable to base64 decode the --%s flag: %v", std::string(flag), decoded.error());
    *dest = std::move(*decoded);
  }
  return cfg;
}

login::OIDCConfig azureOIDCConfig(const loginConfig& cfg, const AzureADProviderConfig& azure,
                                 const std::string& commandName, const std::string& issuer) {
  const auto& spec = cfg.ClientConfig.Spec;
  login::OIDCConfig oc;
  oc.CommandName = commandName;
  oc.CommandArgs = commandArgs();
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
  return oc;
}

Result<> azureADFlowWithIssuerURI(const loginConfig& cfg, const AzureADProviderConfig& azure,
                                  const std::string& commandName, const std::string& loginBaseURL) {
  auto issuer = login::AzureADIssuerURI(azure.Tenant, loginBaseURL);
  if (!issuer) return Errorf("unable to obtain Issuer URI for Azure AD from Discovery Document: %v", issuer.error());
  if (auto r = login::MainOIDC(azureOIDCConfig(cfg, azure, commandName, *issuer)); !r) {
    return Errorf("unable to execute flow for Azure AD: %v", r.error());
  }
  return {};
}

Result<> loginDecentralized(std::ostream& out, Command& cmd) {
  auto cfg = parseLoginFlags(out, cmd);
  if (!cfg) {
    if (cfg.error().Message().find(clusterFlagNotSpecifiedMessage()) != std::string::npos) return {};
    return Errorf("unable to parse login command flags: %v", cfg.error());
  }
  if (cfg->Validate) {
    out << "Validated command input flags.\n";
    return {};
  }
  const auto& spec = cfg->ClientConfig.Spec;
  if (!spec.AuthMethods) return {};
  for (const auto& method : *spec.AuthMethods) {
    if (method.Name != spec.PreferredAuthentication) continue;
    auto commandName = login::GetExecutablePath();
    if (!commandName) return Errorf("error getting path to executable: %v", commandName.error());
    if (method.OIDCConfig) {
      const auto& oidc = *method.OIDCConfig;
      login::OIDCConfig oc;
      oc.CommandName = *commandName;
      oc.CommandArgs = commandArgs();
      oc.ClientID = oidc.ClientID;
      oc.KubectlRedirectURI = oidc.KubectlRedirectURI;
      oc.IssuerURL = oidc.IssuerURI;
      oc.ClusterName = spec.Name;
      oc.ClusterServer = spec.Server;
      oc.User = cfg->User;
      oc.EnableAccessToken = oidc.EnableAccessToken;
      oc.IDPCACert = oidc.CertificateAuthorityData;
      oc.Scopes = oidc.Scopes;
      oc.ClientSecret = oidc.ClientSecret;
      oc.ExtraParams = oidc.ExtraParams;
      oc.KubeConfig = cfg->KubeConfig;
      oc.ClusterCACert = spec.CertificateAuthorityData.value_or("");
      oc.DryRun = cfg->DryRun;
      if (auto r = login::MainOIDC(oc); !r) return Errorf("OIDC login failed: %v", r.error());
    } else if (method.LDAPConfig) {
      login::LDAPConfig lc;
      lc.ClusterName = spec.Name;
      lc.ClusterServer = spec.Server;
      lc.User = cfg->User;
      lc.LDAPUserName = cfg->LDAPUserName;
      lc.LDAPPassword = cfg->LDAPPassword;
      lc.Audience = spec.Server;
      lc.LDAPHost = method.LDAPConfig->Host;
      lc.KubeConfig = cfg->KubeConfig;
      lc.ClusterCACert = spec.CertificateAuthorityData.value_or("");
      if (auto r = login::mainLDAPWithSTSFunc(lc, login::sts::STSToken); !r) {
        return Errorf("LDAP login failed: %v", r.error());
      }
    } else if (method.AWS) {
      login::AWSConfig ac;
      ac.KubeConfigPath = cfg->KubeConfig;
      ac.User = cfg->User;
      ac.ClusterName = spec.Name;
      ac.ClusterServer = spec.Server;
      ac.ClusterCACert = spec.CertificateAuthorityData.value_or("");
      ac.UpdateAuthInfoOnly = false;
      ac.Region = method.AWS->Region;
      ac.CommandName = *commandName;
      ac.CommandArgs = commandArgs();
      if (auto r = login::MainAWS(ac); !r) return Errorf("unable to execute AWS flow: %v", r.error());
    } else if (method.AzureAD) {
      return azureADFlowWithIssuerURI(*cfg, *method.AzureAD, *commandName, login::AzureADLoginBaseURL);
    } else {
      return platform::Error("unsupported auth method specified in PreferredAuthentication method in clientconfig");
    }
  }
  return {};
}

}  // namespace cli
