/*
 * Opens listening stream sockets and accepts connections through the POSIX socket calls.
 * OpenListener resolves a numeric address and port, keeps the first result that both binds and
 * listens, and returns the socket with its bound port. Accept then takes one connection at a time
 * from such a socket, and separates errors that end accepting from those that merely yield no
 * connection.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/base/format.h"
#include "platform/net/internal/listener.h"

namespace platform::httpserver::detail {

Result<Listening> OpenListener(const std::string& address, const std::string& port, bool& family_missing) {
  family_missing = false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  // With no address given, IPv6 comes first because one such socket can take IPv4 too; IPv4 is
  // looked up only when that fails.
  hints.ai_family = address.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(address.empty() ? nullptr : address.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 && address.empty()) {
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (rc != 0) return Error(::gai_strerror(rc));
  int fd = -1;
  int err = 0;
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6) {
      // All interfaces means IPv4 too; a single address means that address only.
      int v6only = address.empty() ? 0 : 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      // errno is saved before close, which may overwrite it.
      err = errno;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(res);
  if (fd < 0) {
    // Judged by the last failed attempt: a port in use (EADDRINUSE) leaves this false.
    family_missing = err == EAFNOSUPPORT || err == EADDRNOTAVAIL;
    return Errorf("bind: %v", ErrnoError(err));
  }
  Listening l{net::Socket(fd), 0};
  // For port "0" the system picks the number at bind, so it is read back from the socket.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  l.port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return l;
}

Result<net::Socket> Accept(net::Socket::Native listener) {
  const int conn = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (conn >= 0) return net::Socket(conn);
  const int e = errno;
  // An empty socket, not an error, tells the caller that this attempt gave no connection but the
  // listener still stands.
  if (e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM ||
      e == EPROTO || e == EPERM) {
    return net::Socket();
  }
  return Errorf("accept: %v", ErrnoError(e));
}

}  // namespace platform::httpserver::detail
