// libFuzzer target for the ID-token reader of `token`: any bytes as the ID token a
// kubeconfig entry holds, and as a claims document. The expiry is read or refused,
// never with a crash or an overflow, and a token that has one gives an ExecCredential
// whose expirationTimestamp kubectl can read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "platform/base/timefmt.h"
#include "token/exec_credential.h"
#include "token/oidc_token.h"

namespace {

// "2006-01-02T15:04:05Z": kubectl reads no other shape (a year of four digits).
bool IsRFC3339(std::string_view s) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (s.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (kShape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto expiry = token::detail::ExpirationFromIDToken(text)) {
    token::ExecCredentialStatus status;
    status.Token = "token";
    status.ExpirationTimestamp = *expiry;
    auto doc = token::EncodeExecCredential(status);
    if (!doc) fuzz::Fail("no ExecCredential for a token with an expiry", doc.error().Message());
    const std::string stamp = platform::FormatUTC(*expiry, platform::UTCLayout::kRFC3339);
    fuzz::Check(IsRFC3339(stamp), "an expirationTimestamp kubectl cannot read", stamp);
  }

  auto claims = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!claims.is_discarded()) {
    if (auto secs = token::detail::ExpirationFromClaims(claims)) (void)token::FromUnixSeconds(*secs);
  }
  return 0;
}
