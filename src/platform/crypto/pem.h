// PEM blocks and the X.509 certificates they carry, as configuration files hand them
// over (base64 of PEM text).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::pem {

struct Block {
  std::string type;  // the label after "BEGIN "
  bool has_headers = false;
  std::string body;  // the base64 text, white space removed
};

// The next well-formed block at or after `pos` (text before it is skipped), advancing
// `pos` past it; nullopt when there is none.
std::optional<Block> NextBlock(std::string_view data, std::size_t& pos);

// Whether `der` is exactly one DER-encoded X.509 certificate (libcrypto, loaded on
// first use; on Windows the system's certificate API).
Result<> ParseCertificate(std::string_view der);

}  // namespace platform::pem
