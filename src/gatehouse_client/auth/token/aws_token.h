// The AWS token for a cluster: a pre-signed STS GetCallerIdentity request that names
// the cluster in a signed header, which the cluster's authenticator replays to learn
// who signed it. Made afresh on every call; nothing is cached.
#pragma once

#include <string>

#include "oidc_plugin/auth/token/credential_status.h"
#include "oidc_plugin/cmd/command.h"
#include "platform/error.h"

namespace gatehouse_client::auth::token {

using oidc_plugin::auth::token::ExecCredentialStatus;

// The flags of `token --type=aws`.
struct tokenAWSConfig {
  std::string clusterName;
  std::string region;
};

// Adds `cluster` and `aws-sts-region` to the token command.
void AddAWSFlags(oidc_plugin::cmd::Command& cmd);

platform::Result<tokenAWSConfig> parseTokenFlags(const oidc_plugin::cmd::Command& cmd);

// parseTokenFlags, then AWSExecCredentialStatus.
platform::Result<ExecCredentialStatus> GenerateAWSExecCredentialStatus(const oidc_plugin::cmd::Command& cmd);

// A status whose token is "k8s-aws-v1." + the unpadded base64url of the pre-signed
// URL, and whose expiration is 14 minutes from now.
platform::Result<ExecCredentialStatus> AWSExecCredentialStatus(const std::string& clusterName,
                                                               const std::string& region);

}  // namespace gatehouse_client::auth::token
