// Base64 in its standard (padded) and URL-safe (unpadded) alphabets.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::base64 {

std::string StdEncode(std::string_view data);
// Standard alphabet with padding. CR and LF are skipped wherever they stand, so that
// base64 wrapped at 76 columns (what `base64` prints, what PEM and YAML block scalars
// carry) reads the same everywhere. Fails on any other character or wrong padding, with
// "illegal base64 data at input byte N".
Result<std::string> StdDecode(std::string_view text);

std::string RawURLEncode(std::string_view data);
// URL-safe alphabet without padding (JWT segments).
Result<std::string> RawURLDecode(std::string_view text);

}  // namespace platform::base64
