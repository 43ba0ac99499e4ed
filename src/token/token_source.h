// The network side of the OIDC credential: the provider's trust anchor, discovery and
// the refresh-token grant. Kept apart so the still-valid path never reaches the HTTP
// client, its TLS library or the system's CA bundle.
#pragma once

#include <string>

#include "platform/error.h"

namespace token {

// The label under which the provider's CA appears in messages.
inline constexpr const char* kIDPCertLabel = "Identity provider Cert";

// Decodes the provider's CA (base64 of PEM) and checks that it holds a certificate
// block, without loading anything: the same failures as adding it, found early.
platform::Result<> checkIDPCertificate(const std::string& base64PEM);

// Adds the provider's CA to the process-wide trust pool (loading the system's roots
// first). Done only before the first request to the provider.
platform::Result<> addIDPCertificate(const std::string& base64PEM);

}  // namespace token
