/*
 * Implements sockets on POSIX descriptors, narrowing the stored handle to int at each system call.
 * Recv and Send turn the outcome of a call into bytes moved, 0 for would-block, or an error; Poll
 * is how a caller learns that a 0 is worth trying again. All three start over when a signal
 * interrupts them, so EINTR does not reach the caller.
 */
#include "platform/net/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform::net {

void Socket::Close() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
  // Clearing the handle makes a second Close do nothing; closing the same number twice could hit a
  // descriptor opened in between.
  handle_ = kNone;
}

Result<std::pair<Socket, Socket>> SocketPair() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return ErrnoError(errno);
  return std::pair<Socket, Socket>(Socket(pair[0]), Socket(pair[1]));
}

Result<int> Poll(std::span<PollEntry> entries, int timeout_ms) {
  std::vector<pollfd> fds;
  fds.reserve(entries.size());
  for (const PollEntry& e : entries) {
    short events = 0;
    if (e.want & kReadable) events |= POLLIN;
    if (e.want & kWritable) events |= POLLOUT;
    // poll skips negative descriptors, so an entry still at kNone is not reported.
    fds.push_back({static_cast<int>(e.socket), events, 0});
  }
  int n;
  do {
    n = ::poll(fds.data(), fds.size(), timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return ErrnoError(errno);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const short r = fds[i].revents;
    unsigned got = 0;
    // An end or an error is for the reader to find.
    if ((entries[i].want & kReadable) && (r & (POLLIN | POLLHUP | POLLERR))) got |= kReadable;
    if ((entries[i].want & kWritable) && (r & (POLLOUT | POLLERR))) got |= kWritable;
    // poll reports these conditions unasked, so an entry whose want is 0 can still be ready.
    if (r & (POLLHUP | POLLERR | POLLNVAL)) got |= kHangup;
    entries[i].got = got;
  }
  return n;
}

Result<> SetNonBlocking(Socket::Native socket) {
  const int fd = static_cast<int>(socket);
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return ErrnoError(errno);
  return {};
}

Result<std::size_t> Recv(Socket::Native socket, std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::recv(static_cast<int>(socket), buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return ErrEOF;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return ErrnoError(errno);
  }
}

Result<std::size_t> Send(Socket::Native socket, std::span<const char> data) {
  for (;;) {
    const ssize_t n = ::send(static_cast<int>(socket), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return ErrnoError(errno);
  }
}

void ShutdownWrite(Socket::Native socket) { ::shutdown(static_cast<int>(socket), SHUT_WR); }
void ShutdownBoth(Socket::Native socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }

}  // namespace platform::net
