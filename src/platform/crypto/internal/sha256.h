// The system's SHA-256, for the digests and the HMAC of digest.cpp. Only platform/crypto
// includes this.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::digest::backend {

// The 32-byte digest of `parts` taken one after another, as if they were one string.
Result<std::string> Sha256Parts(std::initializer_list<std::string_view> parts);

}  // namespace platform::digest::backend
