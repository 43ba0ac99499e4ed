// libFuzzer target for the token endpoint's answer (authorization-code exchange and
// refresh): a Content-Type line, then the body. The answer becomes a token or an
// error; a token is then used as the logins use it: copied, its extra fields (the ID
// token) looked up, its expiry written out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "oidc/provider.h"
#include "platform/base/timefmt.h"
#include "platform/net/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t eol = input.find('\n');
  platform::http::Response resp;
  resp.status_code = 200;
  resp.status = "200 OK";
  if (eol != std::string_view::npos) {
    resp.headers.Set("Content-Type", std::string(input.substr(0, eol)));
    resp.body = std::string(input.substr(eol + 1));
  } else {
    resp.body = std::string(input);
  }

  auto tok = oidc::detail::ParseTokenResponse(resp);
  if (!tok) {
    fuzz::Check(!tok.error().Message().empty(), "a refused answer without a message");
    return 0;
  }
  fuzz::Check(!tok->AccessToken.empty(), "a token without an access token");
  const oidc::Token copy = *tok;
  (void)copy.Extra("id_token");
  if (!platform::IsZero(copy.Expiry)) (void)platform::FormatUTC(copy.Expiry, platform::UTCLayout::kRFC3339);
  return 0;
}
