// The login command's run operation: the direct login, in which the program reads the
// cluster's login configuration and runs the flow of each matching method itself.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "crd/clientconfig/v2alpha1/types.h"
#include "oidc_plugin/auth/oidc.h"
#include "oidc_plugin/cmd/command.h"
#include "platform/error.h"

namespace oidc_plugin::cmd {

struct loginConfig {
  std::string ClusterName;
  std::string User;
  std::string KubeConfig;
  crd::clientconfig::v2alpha1::ClientConfig ClientConfig;
  bool DryRun = false;
  bool Validate = false;
  std::string LDAPUserName;
  std::string LDAPPassword;
  std::string PreferredAuth;
};

// "the cluster flag was not specified": the end of a cluster listing, not a failure.
const std::string& clusterFlagNotSpecifiedMessage();

platform::Result<> loginMain(std::ostream& out, Command& cmd, const std::vector<std::string>& args);
platform::Result<loginConfig> parseLoginFlags(std::ostream& out, Command& cmd);
platform::Result<> loginDecentralized(std::ostream& out, Command& cmd);
platform::Result<> addCertToSystemCertPool(const std::string& path, const std::string& label);
platform::Result<> azureADFlowWithIssuerURI(const loginConfig& cfg,
                                            const crd::clientconfig::v2alpha1::AzureADProviderConfig& azure,
                                            const std::string& commandName, const std::string& loginBaseURL);

// The OIDCConfig an Azure AD method logs in with, once its issuer is known.
auth::OIDCConfig azureOIDCConfig(const loginConfig& cfg, const crd::clientconfig::v2alpha1::AzureADProviderConfig& azure,
                                 const std::string& commandName, const std::string& issuer);

}  // namespace oidc_plugin::cmd
