/*
 * Builds the hidden create-login-config command and returns it with its flags registered;
 * kubeconfig is the only one marked required.
 */
#include "oidc_plugin/cmd/commands.h"

namespace oidc_plugin::cmd {

std::shared_ptr<Command> newCmdCreateLoginConfig(std::ostream& out) {
  auto cmd = std::make_shared<Command>("create-login-config",
                                       "Create a new login configuration file for an Kestrel Cluster");
  cmd->HideCommand();
  // Required() applies to the flag added just before it. Without an output flag, the file name
  // falls back to kubectl-kestrel-config.yaml in the flag's default.
  cmd->StringFlag("kubeconfig", "", "Kubeconfig file to access user cluster for login config data").Required()
      .StringFlag("merge-from", "", "(Optional) Merge existing login config data from this file")
      .StringFlag("output", "kubectl-kestrel-config.yaml", "(Optional) Write login config to this file")
      .BoolFlag("validate", "(Optional) If true, validates input flags and does not execute");
  (void)out;  // the command's messages go here once it is built
  return cmd;
}

}  // namespace oidc_plugin::cmd
