// The AWS token for a cluster: a pre-signed STS GetCallerIdentity request that names
// the cluster in a signed header, which the cluster's authenticator replays to learn
// who signed it. Made afresh on every call; nothing is cached.
#pragma once

#include <string>

#include "platform/base/error.h"
#include "token/exec_credential.h"

namespace token {

using token::ExecCredentialStatus;

// The settings of `token --type=aws`.
struct TokenAWSConfig {
  std::string clusterName;
  std::string region;
};

// A status whose token is "k8s-aws-v1." + the unpadded base64url of the pre-signed
// URL, and whose expiration is 14 minutes from now.
platform::Result<ExecCredentialStatus> AWSExecCredentialStatus(const std::string& clusterName,
                                                               const std::string& region);

}  // namespace token
