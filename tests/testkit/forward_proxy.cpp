#include "testkit/forward_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>
#include <utility>

#include "testkit/http_peer.h"

namespace testkit {
namespace {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

ForwardProxy::ForwardProxy(std::map<std::string, int> routes) : routes_(std::move(routes)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

ForwardProxy::~ForwardProxy() {
  stop_ = true;
  acceptor_.join();
  for (std::thread& t : workers_) t.join();
  ::close(listen_fd_);
}

std::vector<std::string> ForwardProxy::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void ForwardProxy::Accept() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) workers_.emplace_back([this, client] { Serve(client); });
  }
}

void ForwardProxy::Serve(int client) {
  std::string head;
  char buf[16384];
  while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  size_t line_end = head.find("\r\n");
  if (line_end == std::string::npos) {
    ::close(client);
    return;
  }
  std::istringstream line(head.substr(0, line_end));
  std::string method, target, version;
  line >> method >> target >> version;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(method + " " + target);
  }
  std::string authority = target;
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
  int upstream = route == routes_.end() ? -1 : ConnectLoopback(route->second);
  if (upstream < 0) {
    WriteAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(client);
    return;
  }
  bool ok =
      method == "CONNECT" ? WriteAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") : WriteAll(upstream, rest);
  while (ok && !stop_) {
    pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    for (int i = 0; i < 2 && ok; ++i) {
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      ok = n > 0 && WriteAll(p[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)));
    }
  }
  ::close(upstream);
  ::close(client);
}

}  // namespace testkit
