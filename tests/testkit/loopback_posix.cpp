/*
 * Implements the loopback sockets with POSIX calls, turning failures into kNoSocket, false or a
 * negative count. Sockets are made close-on-exec so that child processes do not hold them open.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "testkit/loopback.h"

namespace testkit {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

Socket ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoSocket;
  sockaddr_in addr = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return kNoSocket;
  }
  return fd;
}

Socket ListenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoSocket;
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the kernel choose, and getsockname then writes the chosen port into
  // addr.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return kNoSocket;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

Socket Accept(Socket listener) {
  const int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return fd < 0 ? kNoSocket : fd;
}

unsigned WaitReadable(std::span<const Socket> sockets, int timeout_ms) {
  std::vector<pollfd> p;
  for (Socket s : sockets) p.push_back({static_cast<int>(s), POLLIN, 0});
  // A timeout and an error, such as an interrupting signal, both give 0, so callers simply wait
  // again.
  if (::poll(p.data(), p.size(), timeout_ms) <= 0) return 0;
  unsigned ready = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    // A hang-up or error counts as readable, so that the next Receive reports it. With sockets 0
    // and 1 ready the result is 3.
    if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) ready |= 1u << i;
  }
  return ready;
}

long Receive(Socket s, char* buf, std::size_t size) { return ::recv(static_cast<int>(s), buf, size, 0); }

bool SendAll(Socket s, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer an error here, where SIGPIPE would end the process. send
    // may take only part of the data, hence the loop.
    ssize_t n = ::send(static_cast<int>(s), data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void CloseSocket(Socket s) {
  if (s != kNoSocket) ::close(static_cast<int>(s));
}

}  // namespace testkit
