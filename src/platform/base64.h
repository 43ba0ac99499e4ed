// Base64 in its standard (padded) and URL-safe (unpadded) alphabets.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::base64 {

std::string StdEncode(std::string_view data);
// Standard alphabet with padding. With `ignore_newlines`, CR and LF are skipped (as PEM
// and wrapped base64 carry them). Fails on any other character or wrong padding, with
// "illegal base64 data at input byte N".
Result<std::string> StdDecode(std::string_view text, bool ignore_newlines = false);

std::string RawURLEncode(std::string_view data);
// URL-safe alphabet without padding (JWT segments).
Result<std::string> RawURLDecode(std::string_view text);

}  // namespace platform::base64
