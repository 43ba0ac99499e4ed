// A forward proxy on 127.0.0.1 for tests that go through HTTP_PROXY or HTTPS_PROXY:
// CONNECT tunnels and absolute-form requests, for the host:port names it is given only
// (anything else gets 502), so a test's made-up host names resolve nowhere else. It
// records what it was asked for.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/loopback.h"

namespace testkit {

class ForwardProxy {
 public:
  // `routes`: "host:port" as clients name it -> the loopback port that serves it.
  explicit ForwardProxy(std::map<std::string, int> routes);
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;
  ~ForwardProxy();

  int port() const { return port_; }
  // "CONNECT host:port" or "GET http://host/path", in the order they came.
  std::vector<std::string> Requests();

 private:
  void Accept();
  void Serve(Socket client);

  std::map<std::string, int> routes_;
  Socket listener_ = kNoSocket;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace testkit
