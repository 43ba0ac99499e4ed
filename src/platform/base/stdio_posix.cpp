/*
 * Provides the standard streams over file descriptors: output goes straight to write(), input is
 * std::cin.
 */
#include "platform/base/stdio.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <streambuf>

#include "platform/base/internal/write_through.h"

namespace platform {

bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

namespace {

class FdStreambuf : public detail::WriteThroughBuf {
 public:
  explicit FdStreambuf(int fd) : fd_(fd) {}

 protected:
  // Repeats after a partial write or EINTR; on any other failure the count returned is below n,
  // which the ostream takes as an error.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::streamsize done = 0;
    while (done < n) {
      ssize_t w = ::write(fd_, s + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += w;
    }
    return done;
  }

 private:
  int fd_;
};

}  // namespace

std::ostream& Stdout() {
  // Declared before the stream that points to it, so it is destroyed after it.
  static FdStreambuf buf(STDOUT_FILENO);
  static std::ostream out(&buf);
  return out;
}

std::istream& Stdin() { return std::cin; }

std::ostream& Stderr() {
  static FdStreambuf buf(STDERR_FILENO);
  static std::ostream err(&buf);
  return err;
}

}  // namespace platform
