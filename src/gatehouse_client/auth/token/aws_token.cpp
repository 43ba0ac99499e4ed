/*
 * Registers the token command's cluster and region flags, both empty strings unless the user sets
 * them.
 */
#include "gatehouse_client/auth/token/aws_token.h"

namespace gatehouse_client::auth::token {

void AddAWSFlags(oidc_plugin::cmd::Command& cmd) {
  cmd.StringFlag("cluster", "", "Name of the cluster for which token is created.")
      .StringFlag("aws-sts-region", "", "Region for AWS STS endpoint.");
}

}  // namespace gatehouse_client::auth::token
