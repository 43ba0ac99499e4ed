// The HTTP client's trust pool, shared by its files (http_default.cpp, http_trust.cpp).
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
  // How a request is to be set up to trust this pool.
  struct Settings {
    std::shared_ptr<const std::string> blob;  // PEM handed to curl, or null for none
    bool without_bundle_file = false;         // curl must not read its CA bundle file
    bool without_directory = false;           // curl must not look in its CA directory
  };

  // A pool that starts as the system's roots, or one that trusts only what is added.
  explicit TrustPool(bool with_system_roots) : with_system_roots_(with_system_roots) {}

  Settings Current() const;
  Result<> LoadSystemRoots();
  Result<int> Add(std::string_view pem);

 private:
  Result<> LoadSystemRootsLocked();

  const bool with_system_roots_;
  mutable std::mutex mu_;
  bool installed_ = false;  // the pool is explicit: system roots plus what was added
  std::shared_ptr<const std::string> blob_;
};

}  // namespace platform::http
