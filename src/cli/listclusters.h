// Loading and printing the clusters of a login configuration; `login` without a
// cluster prints the same listing.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "clientconfig/v2alpha1.h"
#include "cli/command.h"
#include "platform/error.h"

namespace cli {

struct listClustersConfig {
  std::string ClientConfigFile;  // the location that was read
  std::vector<clientconfig::v2alpha1::ClientConfig> ClientConfigList;
};

// Reads the login configuration at `location`, or at the default path when it is empty.
platform::Result<listClustersConfig> populateClustersList(std::string_view location);

// Prints the source and one numbered line per cluster. A cluster that does not pass
// validation is still listed, followed by an indented line that says why.
platform::Result<> listClusters(std::ostream& out, const listClustersConfig& config);

platform::Result<> listClustersMain(std::ostream& out, Command& cmd, const std::vector<std::string>& args);

}  // namespace cli
