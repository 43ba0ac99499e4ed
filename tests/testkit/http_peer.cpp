#include "testkit/http_peer.h"

#include <gtest/gtest.h>

#include <chrono>

namespace testkit {

HttpPeer::HttpPeer(const Routes& routes) : server_(std::make_unique<httplib::Server>()), scheme_("http") {
  Start(routes);
}

HttpPeer::HttpPeer(const TestPKI& pki, const Routes& routes)
    : server_(std::make_unique<httplib::SSLServer>(pki.cert_file().c_str(), pki.key_file().c_str())), scheme_("https") {
  if (!server_->is_valid()) ADD_FAILURE() << "the HTTPS peer cannot use " << pki.cert_file();
  Start(routes);
}

void HttpPeer::Start(const Routes& routes) {
  if (routes) routes(*server_);
  // The clients under test keep idle connections for reuse; a server that waited out
  // keep-alive would hold up stop() by seconds.
  server_->set_keep_alive_max_count(1);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    ADD_FAILURE() << "the " << scheme_ << " peer cannot bind a loopback port";
    return;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() ends only a server that is already running.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

HttpPeer::~HttpPeer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpPeer::URL(std::string_view path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace testkit
