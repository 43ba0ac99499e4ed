// For platform code that opens its own libcurl connections (the SPDY upgrade) and
// must trust servers exactly as the HTTP client does. Only platform code includes this.
#pragma once

#include "platform/net/http.h"
#include "platform/net/internal/libcurl.h"

namespace platform::http {

// Sets up the easy handle to verify servers, and HTTPS proxies, against `roots`.
void ApplyTrustPool(const libcurl::Api& api, CURL* h, const TrustPool& roots);

}  // namespace platform::http
