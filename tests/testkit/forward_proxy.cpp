/*
 * Relays client connections to loopback ports chosen by the name in the request. One thread
 * accepts, and each connection gets a worker that reads the request head, records it, looks up the
 * route and then copies bytes both ways. The threads wait at most 50 ms at a time so that they
 * notice stop_; mu_ guards requests_, while routes_ is not changed once the threads run.
 */
#include "testkit/forward_proxy.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string_view>
#include <utility>

namespace testkit {

ForwardProxy::ForwardProxy(std::map<std::string, int> routes) : routes_(std::move(routes)) {
  listener_ = ListenLoopback(port_);
  if (listener_ == kNoSocket) ADD_FAILURE() << "the forward proxy cannot listen on a loopback port";
  acceptor_ = std::thread([this] { Accept(); });
}

ForwardProxy::~ForwardProxy() {
  // The order matters: once the acceptor has ended, workers_ can no longer grow and may be walked
  // without a lock. The listener closes last because the acceptor waits on it.
  stop_ = true;
  acceptor_.join();
  for (std::thread& t : workers_) t.join();
  CloseSocket(listener_);
}

std::vector<std::string> ForwardProxy::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void ForwardProxy::Accept() {
  while (!stop_) {
    const Socket listener[] = {listener_};
    if (WaitReadable(listener, 50) == 0) continue;
    // The qualifier is needed because the member Accept hides the free function.
    Socket client = testkit::Accept(listener_);
    if (client != kNoSocket) workers_.emplace_back([this, client] { Serve(client); });
  }
}

void ForwardProxy::Serve(Socket client) {
  std::string head;
  char buf[16384];
  while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
    const Socket one[] = {client};
    if (WaitReadable(one, 50) == 0) continue;
    const long n = Receive(client, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  size_t line_end = head.find("\r\n");
  if (line_end == std::string::npos) {
    CloseSocket(client);
    return;
  }
  std::istringstream line(head.substr(0, line_end));
  std::string method, target, version;
  line >> method >> target >> version;
  {
    std::lock_guard lock(mu_);
    // Recorded before the route lookup, so requests answered with 502 are listed too.
    requests_.push_back(method + " " + target);
  }
  std::string authority = target;
  // Starts at the CRLF that ends the request line, so a rewritten request line can be put in
  // front; body bytes that came with the head stay in it.
  std::string rest = head.substr(line_end);
  if (method != "CONNECT") {
    // "http://host[:port]/path" -> authority and an origin-form request line.
    std::string without = target.substr(target.find("://") + 3);
    size_t slash = without.find('/');
    authority = without.substr(0, slash);
    if (authority.find(':') == std::string::npos) authority += ":80";
    rest = method + " " + (slash == std::string::npos ? "/" : without.substr(slash)) + " " + version + rest;
  }
  auto route = routes_.find(authority);
  Socket upstream = route == routes_.end() ? kNoSocket : ConnectLoopback(route->second);
  if (upstream == kNoSocket) {
    SendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    CloseSocket(client);
    return;
  }
  bool ok =
      method == "CONNECT" ? SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") : SendAll(upstream, rest);
  const Socket ends[2] = {client, upstream};
  while (ok && !stop_) {
    const unsigned ready = WaitReadable(ends, 50);
    for (int i = 0; i < 2 && ok; ++i) {
      if ((ready & (1u << i)) == 0) continue;
      const long n = Receive(ends[i], buf, sizeof buf);
      // The end of either side, or an error, ends the relay in both directions.
      ok = n > 0 && SendAll(ends[1 - i], std::string_view(buf, static_cast<size_t>(n)));
    }
  }
  CloseSocket(upstream);
  CloseSocket(client);
}

}  // namespace testkit
