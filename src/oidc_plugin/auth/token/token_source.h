// The network side of the OIDC credential: the provider's trust anchor, discovery and
// the refresh-token grant. Kept apart so the still-valid path never reaches it.
#pragma once

#include <string>

#include "platform/error.h"

namespace oidc_plugin::auth::token {

// Adds the provider's CA (base64 of PEM) to the process-wide trust pool.
platform::Result<> addIDPCertificate(const std::string& base64PEM);

}  // namespace oidc_plugin::auth::token
