// The direct login: the program reads the cluster's login configuration, checks it,
// and runs the flow of each method that matches the preferred one itself.
#pragma once

#include <ostream>
#include <string>

#include <cstddef>
#include <functional>
#include <optional>

#include "clientconfig/load.h"
#include "clientconfig/v2alpha1.h"
#include "login/oidc.h"
#include "login/options.h"
#include "platform/base/error.h"
#include "tokencache/session.h"

namespace login {

// What the direct login works from once the settings are checked and the cluster's
// configuration is read.
struct LoginConfig {
  std::string ClusterName;
  std::string User;
  std::string KubeConfig;
  clientconfig::v2alpha1::ClientConfig ClientConfig;
  bool DryRun = false;
  bool Validate = false;
  std::string LDAPUserName;
  std::string LDAPPassword;
  std::string PreferredAuth;
  bool TokenCache = false;
  std::string OnlySession;
  GrantType Grant = GrantType::kAuto;
  // How this login was asked for, kept with a cached session.
  tokencache::LoginSource Source;
};

// "the cluster flag was not specified": the end of a cluster listing, not a failure.
extern const platform::Error ErrClusterFlagNotSpecified;

// A CA certificate file named on the command line (a PEM bundle: hundreds fit).
inline constexpr std::size_t kMaxCertificateFileBytes = 1 << 20;

// The server-side ways of logging in (a server URL, a centralized login configuration)
// are built on the Gatehouse client, a folder above this one; the command hands them in.
struct ServerSideLogins {
  std::function<platform::Result<>(std::ostream& out, const LoginOptions& opts)> WithServer;
  // Logs in when --login-config names a centralized configuration; nullopt otherwise.
  std::function<std::optional<platform::Result<>>(std::ostream& out, const LoginOptions& opts,
                                                  const clientconfig::LoginConfigSource& source)>
      WithCentralizedConfig;
};

// The whole login: a server URL or a centralized login configuration takes the
// server-side way, anything else the direct one. `out` receives the cluster listing and
// what the flows print.
platform::Result<> LoginMain(std::ostream& out, const LoginOptions& opts, const ServerSideLogins& server_side);
namespace detail {

platform::Result<> AddCertToSystemCertPool(const std::string& path, const std::string& label);

platform::Result<> AzureADFlowWithIssuerURI(const LoginConfig& cfg,
                                            const clientconfig::v2alpha1::AzureADProviderConfig& azure,
                                            const std::string& commandName, const std::string& loginBaseURL,
                                            const Terminal& terminal = {});

// The OIDCConfig an Azure AD method logs in with, once its issuer is known.
OIDCConfig AzureOIDCConfig(const LoginConfig& cfg, const clientconfig::v2alpha1::AzureADProviderConfig& azure,
                           const std::string& commandName, const std::string& issuer);

platform::Result<> LoginDecentralized(std::ostream& out, const LoginOptions& opts,
                                      const clientconfig::LoginConfigSource& source);

// `source` is the location --login-config names (empty: the default path), read at
// most once however often it is looked at.
platform::Result<LoginConfig> ParseLoginFlags(std::ostream& out, const LoginOptions& opts,
                                              const clientconfig::LoginConfigSource& source);

}  // namespace detail

}  // namespace login
