// Test driver of the port-forward dialer: opens one tunnel the way the LDAP login
// does and pipes standard input through it, the tunnel's answer to standard output.
//
//   tunnel_tool <server-url> <ca-file> <token> <namespace> <name> <port>
// ca-file may be "" for the system's roots. Standard input is sent whole, then the
// write side is half-closed; the tool ends when the far side ends the stream.
// Failures print the error on standard error and exit with status 1.
#include <poll.h>
#include <unistd.h>

#include <atomic>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "login/portforward.h"
#include "platform/base/error.h"

namespace kt = login::portforward;

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "tunnel_tool: %s\n", message.c_str());
  return 1;
}

bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s <server-url> <ca-file> <token> <namespace> <name> <port>\n", argv[0]);
    return 2;
  }
  std::string ca;
  if (argv[2][0] != '\0') {
    std::ifstream in(argv[2]);
    if (!in) return fail(std::string("cannot read ") + argv[2]);
    std::stringstream s;
    s << in.rdbuf();
    ca = s.str();
  }
  unsigned long port = 0;
  try {
    port = std::stoul(argv[6]);
  } catch (const std::exception&) {
    return fail(std::string("bad port ") + argv[6]);
  }
  platform::Result<kt::PortForwardDialer> dialer =
      kt::PortForwardDialerForConfig(kt::Config{.Host = argv[1], .CAData = ca, .BearerToken = argv[3]}, argv[4],
                                     argv[5], static_cast<std::uint32_t>(port));
  if (!dialer) return fail(dialer.error().Message());
  platform::Result<std::shared_ptr<kt::portforwardconn>> conn = dialer->DialContext("tcp", "");
  if (!conn) return fail(conn.error().Message());
  std::shared_ptr<kt::portforwardconn> c = *conn;

  std::string sendError;
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    char buf[65536];
    for (;;) {
      // Polls so that the end of the far side can stop it while stdin stays open.
      pollfd p{0, POLLIN, 0};
      int ready = ::poll(&p, 1, 100);
      if (stop) return;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) continue;
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (platform::Result<> w = c->Write(std::string_view(buf, static_cast<std::size_t>(n))); !w) {
        sendError = w.error().Message();
        return;
      }
    }
    if (platform::Result<> w = c->CloseWrite(); !w) sendError = w.error().Message();
  });

  std::string readError;
  char buf[65536];
  for (;;) {
    platform::Result<std::size_t> n = c->Read(buf);
    if (!n) {
      if (!platform::Is(n.error(), platform::ErrEOF)) readError = n.error().Message();
      break;
    }
    if (!writeAll(1, buf, *n)) {
      readError = "cannot write to standard output";
      break;
    }
  }
  // The far side may end before all input was taken; closing stops the sender.
  stop = true;
  (void)c->Close();
  sender.join();
  if (!readError.empty()) return fail(readError);
  if (!sendError.empty()) return fail(sendError);
  return 0;
}
