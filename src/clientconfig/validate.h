// The check a cluster's login configuration must pass before a direct login uses it.
#pragma once

#include "clientconfig/v2alpha1.h"
#include "platform/base/error.h"

namespace clientconfig {

// Type metadata, the fields every login needs, and the settings of each method that
// bears the preferred name; the first failing rule is reported.
platform::Result<> ValidateLatestClientConfig(const clientconfig::v2alpha1::ClientConfig& config);

}  // namespace clientconfig
