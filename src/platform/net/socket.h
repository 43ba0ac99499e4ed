// Stream sockets as the rest of the program handles them: owned, handed on, and read,
// written and waited for without knowing which system they belong to. What a Socket
// holds is the system's own handle (a file descriptor, a Winsock SOCKET); only
// platform/ code looks at it, to pass it to the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "platform/base/error.h"

namespace platform::net {

// An open socket, closed when it goes unless released to a new owner first.
class Socket {
 public:
  // Wide enough for either system's handle; -1 is neither system's valid handle.
  using Native = std::intptr_t;
  static constexpr Native kNone = -1;

  Socket() = default;
  explicit Socket(Native handle) : handle_(handle) {}
  ~Socket() { Close(); }
  Socket(Socket&& other) noexcept : handle_(other.Release()) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = other.Release();
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool Valid() const { return handle_ != kNone; }
  Native Get() const { return handle_; }
  // Gives the handle up to a new owner, which must close it.
  Native Release() { return std::exchange(handle_, kNone); }
  void Close();

 private:
  Native handle_ = kNone;
};

// Both ends of a connection that only this process holds: for a thread that waits on
// sockets to be woken, and for bytes handed to a caller that wants a socket. Neither
// end is inherited by child processes.
Result<std::pair<Socket, Socket>> SocketPair();

// What Poll waits for and reports.
enum PollEvents : unsigned {
  kReadable = 1,  // data, an end, or an error to read
  kWritable = 2,
  // Reported only: the connection failed, or where the system tells it apart from a
  // half close (POSIX does, Windows does not), the peer closed its end entirely.
  kHangup = 4,
};

struct PollEntry {
  Socket::Native socket = Socket::kNone;
  // kReadable and kWritable; 0 waits for the hangup only, which Windows does not tell
  // from a half close: there such an entry is never ready.
  unsigned want = 0;
  unsigned got = 0;  // set by Poll
};

// Waits until one of `entries` is ready or `timeout_ms` passes (-1: no limit) and
// returns how many are ready (0 after the time). A signal does not end the wait.
Result<int> Poll(std::span<PollEntry> entries, int timeout_ms);

// Makes the socket's reads and writes answer at once.
Result<> SetNonBlocking(Socket::Native socket);

// Reads what has arrived: at least one byte, 0 when a non-blocking socket would wait,
// an error with ErrEOF at the end of the peer's data.
Result<std::size_t> Recv(Socket::Native socket, std::span<char> buf);
// Writes what the socket takes: 0 when a non-blocking socket would wait. A peer that
// has gone is an error, never a signal that ends the process.
Result<std::size_t> Send(Socket::Native socket, std::span<const char> data);
// Writes all of `data` to a blocking socket; false when the connection fails first.
bool SendAll(Socket::Native socket, std::span<const char> data);

// Ends the sending half (the peer reads its end), or both halves (a thread blocked on
// the socket wakes up).
void ShutdownWrite(Socket::Native socket);
void ShutdownBoth(Socket::Native socket);

}  // namespace platform::net
