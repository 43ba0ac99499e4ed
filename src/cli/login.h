// The login command's run operation: the direct login, in which the program reads the
// cluster's login configuration and runs the flow of each matching method itself.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "clientconfig/v2alpha1.h"
#include "login/oidc.h"
#include "cli/command.h"
#include "platform/error.h"

namespace cli {

struct loginConfig {
  std::string ClusterName;
  std::string User;
  std::string KubeConfig;
  clientconfig::v2alpha1::ClientConfig ClientConfig;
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
                                            const clientconfig::v2alpha1::AzureADProviderConfig& azure,
                                            const std::string& commandName, const std::string& loginBaseURL);

// The OIDCConfig an Azure AD method logs in with, once its issuer is known.
login::OIDCConfig azureOIDCConfig(const loginConfig& cfg, const clientconfig::v2alpha1::AzureADProviderConfig& azure,
                                 const std::string& commandName, const std::string& issuer);

}  // namespace cli
