// A connection libcurl makes (TCP, a proxy's CONNECT tunnel, TLS) and then hands over as
// a byte stream, for protocols it does not speak itself (the SPDY upgrade of a
// port-forward). The stream does not block: Recv and Send answer 0 when they would, and
// the caller polls Fd().
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "platform/base/error.h"
#include "platform/net/url.h"

namespace platform::http {

class Connection {
 public:
  virtual ~Connection() = default;
  virtual int Fd() const = 0;
  // 0 = would block; an error with ErrEOF at the end of the connection.
  virtual Result<std::size_t> Recv(std::span<char> buf) = 0;
  // 0 = would block.
  virtual Result<std::size_t> Send(std::span<const char> data) = 0;
};

struct ConnectOptions {
  url::URL target;                     // http or https; its path plays no part
  std::string ca_pem;                  // roots to trust; empty = the process-wide pool's
  bool proxy_from_environment = true;  // HTTPS_PROXY/NO_PROXY as the client reads them
  std::chrono::milliseconds timeout{30'000};
};

// Fails with libcurl's own words for what went wrong.
Result<std::unique_ptr<Connection>> Connect(const ConnectOptions& options);

}  // namespace platform::http
