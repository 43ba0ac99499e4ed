#include "oidc_plugin/cmd/commands.h"

namespace oidc_plugin::cmd {

std::shared_ptr<Command> newCmdListClusters(std::ostream& out) {
  auto cmd = std::make_shared<Command>(
      "listclusters", "Lists available clusters in configuration file that user can authenticate to");
  cmd->HideCommand();
  cmd->StringFlag("login-config", "",
                  "(Optional) Specifies the configuration YAML file for login. Can be a file path or a URL");
  (void)out;  // the listing is printed here once login configurations can be read
  return cmd;
}

}  // namespace oidc_plugin::cmd
