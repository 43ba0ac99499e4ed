/*
 * Registers a hidden command that prints the clusters of a login configuration. The flag's value
 * is resolved to a cluster list first, and only then is anything printed; each stage wraps the
 * error of the one below it.
 */
#include "cli/subcommands.h"
#include "clientconfig/clusters.h"
#include "platform/base/format.h"

namespace cli {

using platform::Errorf;
using platform::Result;

namespace {

// An empty --login-config is passed on as it is, so the choice of a default is left to
// PopulateClustersList.
Result<clientconfig::ListClustersConfig> ParseListClustersFlags(Command& cmd) {
  auto config = clientconfig::PopulateClustersList(cmd.GetString("login-config"));
  if (!config) return Errorf("failed to populate list of clusters in config while parsing flags: %v", config.error());
  return config;
}

}  // namespace

std::shared_ptr<Command> NewCmdListClusters(std::ostream& out) {
  auto cmd = std::make_shared<Command>("listclusters",
                                       "Lists available clusters in configuration file that user can authenticate to");
  cmd->HideCommand();
  cmd->StringFlag("login-config", "",
                  "(Optional) Specifies the configuration YAML file for login. Can be a file path or a URL")
      .CompleteFiles();
  // The handler holds out by reference, so the stream must outlive the command.
  cmd->SetRun([&out](Command& c, const std::vector<std::string>& args) { return ListClustersMain(out, c, args); });
  return cmd;
}

Result<> ListClustersMain(std::ostream& out, Command& cmd, const std::vector<std::string>&) {
  auto config = ParseListClustersFlags(cmd);
  if (!config) return Errorf("unable to read and parse list-clusters command flags: %v", config.error());
  if (auto r = clientconfig::ListClusters(out, *config); !r) return Errorf("unable to list clusters: %v", r.error());
  return {};
}

}  // namespace cli
