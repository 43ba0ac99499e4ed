#include "cli/listclusters.h"

#include "cli/commands.h"
#include "clientconfig/validate.h"
#include "clientconfig/load.h"
#include "platform/format.h"

namespace cli {

using platform::Errorf;
using platform::Result;

namespace {

Result<listClustersConfig> parseListClustersFlags(Command& cmd) {
  auto config = populateClustersList(cmd.GetString("login-config"));
  if (!config) return Errorf("failed to populate list of clusters in config while parsing flags: %v", config.error());
  return config;
}

}  // namespace

std::shared_ptr<Command> newCmdListClusters(std::ostream& out) {
  auto cmd = std::make_shared<Command>(
      "listclusters", "Lists available clusters in configuration file that user can authenticate to");
  cmd->HideCommand();
  cmd->StringFlag("login-config", "",
                  "(Optional) Specifies the configuration YAML file for login. Can be a file path or a URL");
  cmd->SetRun([&out](Command& c, const std::vector<std::string>& args) { return listClustersMain(out, c, args); });
  return cmd;
}

Result<> listClustersMain(std::ostream& out, Command& cmd, const std::vector<std::string>&) {
  auto config = parseListClustersFlags(cmd);
  if (!config) return Errorf("unable to read and parse list-clusters command flags: %v", config.error());
  if (auto r = listClusters(out, *config); !r) return Errorf("unable to list clusters: %v", r.error());
  return {};
}

Result<listClustersConfig> populateClustersList(std::string_view location) {
  listClustersConfig config;
  if (location.empty()) {
    auto path = clientconfig::BuildDefaultPath();
    if (!path) return Errorf("could not create default ClientConfig path: %v", path.error());
    config.ClientConfigFile = std::move(*path);
  } else {
    config.ClientConfigFile = std::string(location);
  }
  auto list = clientconfig::ParseClientConfigList(config.ClientConfigFile);
  if (!list) return Errorf("unable to parse clientconfig file: %v", list.error());
  config.ClientConfigList = std::move(*list);
  return config;
}

Result<> listClusters(std::ostream& out, const listClustersConfig& config) {
  // One buffer, one write: the listing arrives whole even for thousands of clusters.
  std::string text = platform::Sprintf("Source: %s\n\nClusters:\n", config.ClientConfigFile);
  std::size_t number = 0;
  for (const auto& cc : config.ClientConfigList) {
    ++number;
    text += platform::Sprintf("%d. Cluster: %s ServerIP: %s\n", number, cc.Spec.Name, cc.Spec.Server);
    // The mark is indented so that every line a tool reads as "N. Cluster: ..." is
    // still exactly one per cluster.
    if (auto valid = clientconfig::ValidateLatestClientConfig(cc); !valid) {
      text += platform::Sprintf("   Invalid Cluster Configuration: %v\n", valid.error());
    }
  }
  out << text;
  return {};
}

}  // namespace cli
