/*
 * Implements the loopback sockets with Winsock. New sockets come from NewSocket, which starts
 * Winsock first, and Handle maps INVALID_SOCKET to kNoSocket for the callers. Accept needs no
 * start of its own, since its listener already came through NewSocket.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <vector>

#include "testkit/loopback.h"

namespace testkit {

namespace {

// Winsock answers only after WSAStartup; once for the process, never undone.
bool Started() {
  // A local static is initialized once even when several threads arrive together; a failed start
  // is remembered too, and every later NewSocket then fails.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Without WSA_FLAG_NO_HANDLE_INHERIT a peer started meanwhile would hold the socket open.
SOCKET NewSocket() {
  if (!Started()) return INVALID_SOCKET;
  return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// SOCKET is unsigned, so the invalid value is mapped explicitly instead of relying on the
// conversion.
Socket Handle(SOCKET s) { return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s); }

}  // namespace

Socket ConnectLoopback(int port) {
  SOCKET s = NewSocket();
  if (s == INVALID_SOCKET) return kNoSocket;
  sockaddr_in addr = Loopback(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(s);
    return kNoSocket;
  }
  return Handle(s);
}

Socket ListenLoopback(int& port) {
  SOCKET s = NewSocket();
  if (s == INVALID_SOCKET) return kNoSocket;
  sockaddr_in addr = Loopback(0);
  int len = sizeof addr;
  // Port 0 asks the system for a free port, which getsockname reads back into addr.
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 16) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::closesocket(s);
    return kNoSocket;
  }
  port = ntohs(addr.sin_port);
  return Handle(s);
}

Socket Accept(Socket listener) { return Handle(::accept(static_cast<SOCKET>(listener), nullptr, nullptr)); }

unsigned WaitReadable(std::span<const Socket> sockets, int timeout_ms) {
  std::vector<WSAPOLLFD> p;
  // Only normal data is asked for; WSAPoll reports hang-ups and errors unasked.
  for (Socket s : sockets) p.push_back({static_cast<SOCKET>(s), POLLRDNORM, 0});
  // A timeout and a failure both give 0, so callers cannot tell them apart.
  if (WSAPoll(p.data(), static_cast<ULONG>(p.size()), timeout_ms) <= 0) return 0;
  unsigned ready = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    // Hang-ups and errors set the bit as well, so a waiting caller goes on to Receive and learns
    // of them there.
    if ((p[i].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0) ready |= 1u << i;
  }
  return ready;
}

long Receive(Socket s, char* buf, std::size_t size) {
  return ::recv(static_cast<SOCKET>(s), buf, static_cast<int>(size), 0);
}

bool SendAll(Socket s, std::string_view data) {
  while (!data.empty()) {
    // send may accept fewer bytes than offered, so the loop drops what went out and offers the
    // rest.
    const int n = ::send(static_cast<SOCKET>(s), data.data(), static_cast<int>(data.size()), 0);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void CloseSocket(Socket s) {
  // kNoSocket is accepted, so a caller may close a socket that was never opened.
  if (s != kNoSocket) ::closesocket(static_cast<SOCKET>(s));
}

}  // namespace testkit
