// For platform code that opens its own libcurl connections (the SPDY upgrade) and
// must trust servers exactly as the HTTP client does. Only platform code includes this.
#pragma once

#include <memory>
#include <string>

#include "platform/net/http.h"
#include "platform/net/internal/libcurl.h"
#include "platform/net/url.h"

namespace platform::http {

// A check of the server's certificate that runs in a callback of ours during the
// transfer, where the system's TLS cannot be told to trust what we trust.
class TrustCheck {
 public:
  virtual ~TrustCheck() = default;
  // Why the check refused the server (curl then reports only that a callback aborted),
  // or "".
  virtual const std::string& Refusal() const = 0;
};

// Sets up the easy handle to verify the server of `target`, and HTTPS proxies, against
// `roots` (null: the system's). Returns the check the transfer runs, if any; it must
// outlive curl_easy_perform.
std::unique_ptr<TrustCheck> ApplyTrust(const libcurl::Api& api, CURL* h, const TrustPool* roots,
                                       const url::URL& target);

// Why a transfer failed: the check's refusal, else curl's words.
std::string TransferFailure(const libcurl::Api& api, CURLcode code, const char* errbuf, const TrustCheck* check);

}  // namespace platform::http
