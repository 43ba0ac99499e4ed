// Loopback peers for tests that talk HTTP(S) to a real server: cpp-httplib on
// 127.0.0.1 with a port of the kernel's choosing, serving on a thread of its own and
// stopped when the peer ends.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "testkit/loopback.h"
#include "testkit/pki.h"

namespace testkit {

// Registers a peer's handlers before it starts serving.
using Routes = std::function<void(httplib::Server&)>;

class HttpPeer {
 public:
  // Plain HTTP.
  explicit HttpPeer(const Routes& routes = {});
  // HTTPS with the server certificate of `pki`.
  explicit HttpPeer(const TestPKI& pki, const Routes& routes = {});
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;
  ~HttpPeer();

  httplib::Server& server() { return *server_; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", followed by `path`.
  std::string URL(std::string_view path = "") const;

 private:
  void Start(const Routes& routes);

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace testkit
