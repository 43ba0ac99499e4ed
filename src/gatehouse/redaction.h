// What an answer of the Gatehouse service may show of itself in an error: its body with
// the value of every credential field masked.
#pragma once

#include <string>
#include <string_view>

namespace gatehouse {

// `body` with the string value of every token field ("access_token", "refresh_token",
// "deferred_rc_token", "rc_token", "token", in any letter case) replaced by
// "[redacted]". It reads the text as JSON-like without needing it to be valid, so a
// body cut short or broken elsewhere is masked too.
std::string MaskTokenFields(std::string_view body);

}  // namespace gatehouse
