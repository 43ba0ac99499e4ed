// The clusters of a login configuration, loaded and printed as a numbered listing;
// `listclusters` prints it, and so does `login` without a cluster.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "clientconfig/load.h"
#include "clientconfig/v2alpha1.h"
#include "platform/base/error.h"

namespace clientconfig {

struct ListClustersConfig {
  std::string ClientConfigFile;  // the location that was read
  std::vector<v2alpha1::ClientConfig> ClientConfigList;
};

// Reads the login configuration at `location`, or at the default path when it is empty.
platform::Result<ListClustersConfig> PopulateClustersList(std::string_view location);
// The same for a configuration that may have been read already.
platform::Result<ListClustersConfig> PopulateClustersList(const LoginConfigSource& source);

// Prints the source and one numbered line per cluster. A cluster that does not pass
// validation is still listed, followed by an indented line that says why.
platform::Result<> ListClusters(std::ostream& out, const ListClustersConfig& config);

}  // namespace clientconfig
