// libFuzzer target for the identity service's answer to the LDAP login's token
// exchange: any bytes as the body, read as a success (200) and as a refusal (400).
// Each ends in a result or an error, never in a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "login/sts.h"
#include "platform/net/http.h"

namespace sts = login::sts;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = sts::UnmarshalTokenExchangeResponse(body);
  if (!parsed) fuzz::Check(!parsed.error().Message().empty(), "a refused answer without a message");

  for (int code : {200, 400}) {
    platform::http::Response resp;
    resp.status_code = code;
    resp.body = std::string(body);
    auto result = sts::detail::STSTokenFromResponse(resp);
    // A success with a body that parsed gives what the body said.
    if (code == 200 && parsed) {
      fuzz::Check(
          result.has_value() && result->AccessToken == parsed->AccessToken && result->ExpiresIn == parsed->ExpiresIn,
          "a parsed 200 answer was not taken");
    }
  }
  return 0;
}
