/*
 * Opens listening stream sockets and accepts connections through Winsock. OpenListener converts
 * its arguments to wide text, resolves them, and walks the results until one socket binds and
 * listens; the port it reports is read back from that socket. Accept returns a connection, an
 * empty socket when an attempt yields none, or an error. Both keep their sockets from being
 * inherited by child processes.
 */
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "platform/base/format.h"
#include "platform/base/wide.h"
#include "platform/net/internal/listener.h"
#include "platform/net/internal/winsock.h"

namespace platform::httpserver::detail {

Result<Listening> OpenListener(const std::string& address, const std::string& port, bool& family_missing) {
  family_missing = false;
  // Winsock must be started before the address lookup below, or that call fails.
  net::detail::StartWinsock();
  Result<std::wstring> host = wide::FromUtf8(address), service = wide::FromUtf8(port);
  if (!host) return host.error();
  if (!service) return service.error();
  ADDRINFOW hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_family = address.empty() ? AF_INET6 : AF_UNSPEC;
  ADDRINFOW* res = nullptr;
  int rc = GetAddrInfoW(address.empty() ? nullptr : host->c_str(), service->c_str(), &hints, &res);
  if (rc != 0 && address.empty()) {
    // Reached only when the IPv6 wildcard does not resolve; the listener then serves IPv4 alone.
    hints.ai_family = AF_INET;
    rc = GetAddrInfoW(nullptr, service->c_str(), &hints, &res);
  }
  if (rc != 0) return Error(wide::SystemMessage(static_cast<unsigned long>(rc)));
  SOCKET s = INVALID_SOCKET;
  int err = 0;
  for (ADDRINFOW* ai = res; ai != nullptr && s == INVALID_SOCKET; ai = ai->ai_next) {
    // The no-inherit flag applies from creation, so a process started meanwhile cannot keep the
    // port open.
    s = WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      err = WSAGetLastError();
      continue;
    }
    // Windows lets a socket with SO_REUSEADDR bind over a port in use, another user's
    // socket included, unless the port's holder asked for it alone.
    BOOL on = TRUE;
    // This must be set before bind to have any effect.
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    if (ai->ai_family == AF_INET6) {
      // All interfaces means IPv4 too; a single address means that address only.
      DWORD v6only = address.empty() ? 0 : 1;
      setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only), sizeof v6only);
    }
    if (bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0 || listen(s, SOMAXCONN) != 0) {
      // The error is read before closesocket, which may replace it.
      err = WSAGetLastError();
      closesocket(s);
      s = INVALID_SOCKET;
    }
  }
  FreeAddrInfoW(res);
  if (s == INVALID_SOCKET) {
    // Only the last failure counts: with WSAEADDRINUSE the flag stays false, so the caller can
    // tell a busy port from an absent address family.
    family_missing = err == WSAEAFNOSUPPORT || err == WSAEADDRNOTAVAIL;
    return Errorf("bind: %s", wide::SystemMessage(static_cast<unsigned long>(err)));
  }
  Listening l{net::Socket(static_cast<net::Socket::Native>(s)), 0};
  sockaddr_storage ss{};
  int len = sizeof ss;
  getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
  // sin_port and sin6_port are in network byte order, hence ntohs; port 8080 is stored as the
  // bytes 1F 90.
  l.port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return l;
}

Result<net::Socket> Accept(net::Socket::Native listener) {
  const SOCKET conn = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (conn != INVALID_SOCKET) {
    // A login's browser or helper started later must not hold the callback open.
    SetHandleInformation(reinterpret_cast<HANDLE>(conn), HANDLE_FLAG_INHERIT, 0);
    return net::Socket(static_cast<net::Socket::Native>(conn));
  }
  const int e = WSAGetLastError();
  // These codes concern one connection, an interrupted call or a shortage that may pass, so they
  // are not reported as errors.
  if (e == WSAEINTR || e == WSAEWOULDBLOCK || e == WSAECONNRESET || e == WSAEMFILE || e == WSAENOBUFS) {
    return net::Socket();
  }
  return Errorf("accept: %s", wide::SystemMessage(static_cast<unsigned long>(e)));
}

}  // namespace platform::httpserver::detail
