// One hop of a request: one exchange with one server over a libcurl easy handle, the
// request as the hop sends it and the response as curl hands it over. Only platform
// code includes this.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/http.h"
#include "platform/net/internal/libcurl.h"
#include "platform/net/url.h"

namespace platform::http {

// An easy handle, made once for a request and reset for each of its hops.
struct Easy {
  const libcurl::Api& api;
  CURL* handle;
  explicit Easy(const libcurl::Api& a) : api(a), handle(a.easy_init()) {}
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  ~Easy() {
    if (handle != nullptr) api.easy_cleanup(handle);
  }
};

// What one hop sends, and how long and how much it may take.
struct HopRequest {
  const url::URL& url;        // user info becomes Authorization unless headers hold one
  const std::string& method;  // "GET", "HEAD", "POST", or any other token
  const Headers& headers;     // the caller's fields as they stand at this hop
  const std::string& body;    // sent when send_body is set
  bool send_body = false;
  std::chrono::milliseconds timeout{};
  std::size_t max_body = 0;
};

// What one hop gathers.
struct Hop {
  CURLcode code = CURLE_OK;
  std::string error;  // curl's words for a failed transfer
  long status = 0;
  std::size_t max_body = 0;
  bool body_too_large = false;
  std::string status_line_reason;
  int status_line_code = 0;
  bool headers_done = false;  // the final response's header block has ended
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
};

// Resets the handle, sets it up for the hop (through transport's dialer, trust and
// proxy; with share when given) and performs it. A transfer that fails is still a Hop
// (its code says how); the error is for a request that could not be made at all.
Result<Hop> PerformHop(const libcurl::Api& api, CURL* h, const Transport& transport, CURLSH* share,
                       const HopRequest& request);

}  // namespace platform::http
