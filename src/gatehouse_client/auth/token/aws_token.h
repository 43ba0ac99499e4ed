// The AWS token for a cluster: the flags of `token --type=aws`.
#pragma once

#include "oidc_plugin/cmd/command.h"

namespace gatehouse_client::auth::token {

// Adds `cluster` and `aws-sts-region` to the token command.
void AddAWSFlags(oidc_plugin::cmd::Command& cmd);

}  // namespace gatehouse_client::auth::token
