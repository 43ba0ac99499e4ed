// SHA-256, HMAC-SHA256 and SHA-1 over the system's crypto library: libcrypto, loaded on
// the first call (see libcrypto.h), so a run that never hashes never maps it; on Windows
// the system's CNG (bcrypt), whose built-in algorithm handles cost no set-up.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::digest {

// The 32-byte digest of `data`.
Result<std::string> Sha256(std::string_view data);

// The 32-byte HMAC-SHA256 of `data` under `key`.
Result<std::string> HmacSha256(std::string_view key, std::string_view data);

// The 20-byte SHA-1 digest of `data`: only for names other tools derive with it
// (the AWS tools' token cache), never for anything that must resist forgery.
Result<std::string> Sha1(std::string_view data);

// Lower-case hexadecimal, two digits a byte.
std::string HexEncode(std::string_view bytes);

}  // namespace platform::digest
