/*
 * Assembles the hidden `token` subcommand: it registers its own `type` flag, then hands the same
 * command object to the AWS and OIDC helpers, so the flags of both kinds sit side by side on one
 * command.
 */
#include "gatehouse_client/auth/token/aws_token.h"
#include "oidc_plugin/auth/token/oidc_token.h"
#include "oidc_plugin/cmd/commands.h"

namespace oidc_plugin::cmd {

std::shared_ptr<Command> newCmdToken(std::ostream& out) {
  auto cmd = std::make_shared<Command>(
      "token",
      "Creates a token of the specified type for the specified cluster. This is only expected to be "
      "invoked by kubectl for authenticating user into the cluster.");
  cmd->HideCommand();
  cmd->StringFlag("type", "", "Type of token to be created.");
  gatehouse_client::auth::token::AddAWSFlags(*cmd);
  auth::token::AddOIDCFlags(*cmd);
  (void)out;  // the credential document is written here once the producers are built
  return cmd;
}

}  // namespace oidc_plugin::cmd
