/*
 * Implements sockets on Winsock, and builds the connected pair that Windows is not asked for
 * directly out of a TCP connection over loopback. LoopbackPair listens on a port the system picks,
 * connects one end to it, and accepts until it finds that very end. Poll goes through WSAPoll with
 * a filtered list of entries and carries the answers back to the caller's indexes. Failures are
 * read from WSAGetLastError, which must happen before another Winsock call can replace the code.
 */
#include "platform/net/socket.h"

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>
#include <vector>

#include "platform/base/wide.h"
#include "platform/net/internal/winsock.h"

namespace platform::net {

namespace detail {

// The static initializer runs once, even when several threads arrive together. A failed start is
// not reported here: the next socket call fails and yields the error.
void StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

// In a return statement this runs before local Sockets are destroyed, so the closesocket calls in
// their destructors cannot overwrite the code being reported.
Error LastSocketError() { return Error(wide::SystemMessage(static_cast<unsigned long>(WSAGetLastError()))); }

namespace {

// A stream socket no child process inherits, that no other socket may bind over.
Socket OpenPairEnd() {
  SOCKET s =
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Socket();
  BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  return Socket(static_cast<Socket::Native>(s));
}

bool SameEnd(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == AF_INET && b.sin_family == AF_INET && a.sin_port == b.sin_port &&
         a.sin_addr.s_addr == b.sin_addr.s_addr;
}

}  // namespace

// Connects two TCP sockets of this process through a temporary listener, which closes on return.
// before_connect, if set, gets the port while the listener is up but our own end has not connected
// yet, so connections it makes can be queued ahead of ours. Any failure closes whatever was
// opened, as each handle is already held by a Socket.
Result<std::pair<Socket, Socket>> LoopbackPair(const std::function<void(int port)>& before_connect) {
  StartWinsock();
  // Strangers that race our own end to the listener: each is closed, and past this
  // many the pair fails rather than wait on a flood.
  constexpr int kMaxStrangers = 64;
  Socket listener = OpenPairEnd();
  if (!listener.Valid()) return LastSocketError();
  const auto sl = static_cast<SOCKET>(listener.Get());
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof at;
  // Port 0 in `at` lets the system choose a free port; getsockname then writes the chosen one back
  // for connect to use.
  if (bind(sl, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || listen(sl, kMaxStrangers) != 0 ||
      getsockname(sl, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    return LastSocketError();
  }
  if (before_connect) before_connect(ntohs(at.sin_port));

  Socket ours = OpenPairEnd();
  if (!ours.Valid()) return LastSocketError();
  const auto so = static_cast<SOCKET>(ours.Get());
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  len = sizeof from;
  // The handshake completes from the listen backlog, so connect returns before accept is called
  // and one thread can do both. Afterwards `from` holds our end's real port, the mark by which the
  // loop below knows it.
  if (bind(so, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      connect(so, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      getsockname(so, reinterpret_cast<sockaddr*>(&from), &len) != 0) {
    return LastSocketError();
  }
  // With the limit at 64 this accepts up to 65 times: 64 strangers and then our own end.
  for (int i = 0; i <= kMaxStrangers; ++i) {
    sockaddr_in peer{};
    len = sizeof peer;
    SOCKET a = accept(sl, reinterpret_cast<sockaddr*>(&peer), &len);
    if (a == INVALID_SOCKET) return LastSocketError();
    Socket accepted(static_cast<Socket::Native>(a));
    // Leaving the iteration destroys `accepted`, which closes the stranger's connection.
    if (!SameEnd(peer, from)) continue;
    // accept takes no flag against inheritance as WSASocketW does, so it is switched off on the
    // accepted handle here.
    SetHandleInformation(reinterpret_cast<HANDLE>(a), HANDLE_FLAG_INHERIT, 0);
    // Small writes cross at once: the pair stands for a socketpair, which has no Nagle.
    BOOL on = TRUE;
    setsockopt(so, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    setsockopt(a, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return std::pair<Socket, Socket>(std::move(ours), std::move(accepted));
  }
  return Error("too many strangers' connections to a private loopback listener");
}

}  // namespace detail

void Socket::Close() {
  if (handle_ != kNone) closesocket(static_cast<SOCKET>(handle_));
  handle_ = kNone;
}

Result<std::pair<Socket, Socket>> SocketPair() { return detail::LoopbackPair(nullptr); }

Result<int> Poll(std::span<PollEntry> entries, int timeout_ms) {
  // An entry that waits for the hangup alone is left out: WSAPoll reports the peer's
  // FIN as POLLHUP at once, though the peer may only have half closed.
  std::vector<WSAPOLLFD> fds;
  // polled[k] is the index in entries of fds[k]. With wants {0, kReadable}, fds has one element
  // and polled[0] is 1.
  std::vector<std::size_t> polled;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].got = 0;
    SHORT events = 0;
    if (entries[i].want & kReadable) events |= POLLRDNORM;
    if (entries[i].want & kWritable) events |= POLLWRNORM;
    if (events == 0) continue;
    fds.push_back({static_cast<SOCKET>(entries[i].socket), events, 0});
    polled.push_back(i);
  }
  // WSAPoll refuses an empty list, so the wait is done by Sleep; with a timeout of -1 it does not
  // end.
  if (fds.empty()) {
    Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    return 0;
  }
  const int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms);
  if (n == SOCKET_ERROR) return detail::LastSocketError();
  for (std::size_t k = 0; k < fds.size(); ++k) {
    const std::size_t i = polled[k];
    const SHORT r = fds[k].revents;
    unsigned got = 0;
    // An end or an error is for the reader to find.
    if ((entries[i].want & kReadable) && (r & (POLLRDNORM | POLLHUP | POLLERR))) got |= kReadable;
    if ((entries[i].want & kWritable) && (r & (POLLWRNORM | POLLERR))) got |= kWritable;
    // POLLHUP is left out because it may be only a half close; a reader sees it as kReadable
    // instead.
    if (r & (POLLERR | POLLNVAL)) got |= kHangup;
    entries[i].got = got;
  }
  return n;
}

Result<> SetNonBlocking(Socket::Native socket) {
  u_long on = 1;
  if (ioctlsocket(static_cast<SOCKET>(socket), FIONBIO, &on) != 0) return detail::LastSocketError();
  return {};
}

Result<std::size_t> Recv(Socket::Native socket, std::span<char> buf) {
  // Winsock takes an int length. A larger span is cut to INT_MAX, and the returned count tells the
  // caller how far it got.
  const int want = buf.size() > INT_MAX ? INT_MAX : static_cast<int>(buf.size());
  const int n = recv(static_cast<SOCKET>(socket), buf.data(), want, 0);
  if (n > 0) return static_cast<std::size_t>(n);
  if (n == 0) return ErrEOF;
  if (WSAGetLastError() == WSAEWOULDBLOCK) return std::size_t{0};
  return detail::LastSocketError();
}

Result<std::size_t> Send(Socket::Native socket, std::span<const char> data) {
  const int want = data.size() > INT_MAX ? INT_MAX : static_cast<int>(data.size());
  const int n = send(static_cast<SOCKET>(socket), data.data(), want, 0);
  if (n >= 0) return static_cast<std::size_t>(n);
  if (WSAGetLastError() == WSAEWOULDBLOCK) return std::size_t{0};
  return detail::LastSocketError();
}

void ShutdownWrite(Socket::Native socket) { shutdown(static_cast<SOCKET>(socket), SD_SEND); }
void ShutdownBoth(Socket::Native socket) { shutdown(static_cast<SOCKET>(socket), SD_BOTH); }

}  // namespace platform::net
