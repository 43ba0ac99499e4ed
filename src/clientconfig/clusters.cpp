#include "clientconfig/clusters.h"

#include "clientconfig/load.h"
#include "clientconfig/validate.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace clientconfig {

using platform::Errorf;
using platform::Result;

Result<ListClustersConfig> PopulateClustersList(std::string_view location) {
  if (!location.empty()) return PopulateClustersList(LoginConfigSource(std::string(location)));
  auto path = BuildDefaultPath();
  if (!path) return Errorf("could not create default ClientConfig path: %v", path.error());
  return PopulateClustersList(LoginConfigSource(std::move(*path)));
}

Result<ListClustersConfig> PopulateClustersList(const LoginConfigSource& source) {
  ListClustersConfig config;
  config.ClientConfigFile = source.Location();
  auto list = ParseClientConfigList(source);
  if (!list) return Errorf("unable to parse clientconfig file: %v", list.error());
  config.ClientConfigList = std::move(*list);
  return config;
}

Result<> ListClusters(std::ostream& out, const ListClustersConfig& config) {
  // One buffer, one write: the listing arrives whole even for thousands of clusters.
  std::string text = platform::Sprintf("Source: %s\n\nClusters:\n", config.ClientConfigFile);
  std::size_t number = 0;
  for (const auto& cc : config.ClientConfigList) {
    ++number;
    // Names and addresses come from whoever published the configuration.
    text += platform::Sprintf("%d. Cluster: %s ServerIP: %s\n", number, platform::Printable(cc.Spec.Name),
                              platform::Printable(cc.Spec.Server));
    // The mark is indented so that every line a tool reads as "N. Cluster: ..." is
    // still exactly one per cluster.
    if (auto valid = ValidateLatestClientConfig(cc); !valid) {
      text += platform::Sprintf("   Invalid Cluster Configuration: %s\n", platform::Printable(valid.error().Message()));
    }
  }
  out << text;
  return {};
}

}  // namespace clientconfig
