// The HTTP client's trust pool, shared by its files (http_default.cpp, http_trust*.cpp).
// Only platform code includes this.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/net/http.h"

namespace platform::http {

class TrustPool {
 public:
  // How a request is to be set up to trust this pool, in the terms of the system's
  // TLS (http_trust_posix.cpp, http_trust_win.cpp).
  struct Settings;

  // A pool that starts as the system's roots, or one that trusts only what is added.
  explicit TrustPool(bool with_system_roots) : with_system_roots_(with_system_roots) {}

  Settings Current() const;
  Result<> LoadSystemRoots();
  Result<int> Add(std::string_view pem);

 private:
  Result<> LoadSystemRootsLocked();  // by system, as Current

  const bool with_system_roots_;
  mutable std::mutex mu_;
  bool installed_ = false;  // the pool is explicit: system roots plus what was added
  // PEM: what was added, after a copy of the system's bundle where curl is handed one.
  std::shared_ptr<const std::string> blob_;
};

}  // namespace platform::http
