// Test driver of the port-forward dialer: opens one tunnel the way the LDAP login
// does and pipes standard input through it, the tunnel's answer to standard output.
//
//   tunnel_tool [--post <url>] <server-url> <ca-file> <token> <namespace> <name> <port>
// ca-file may be "" for the system's roots. Standard input is sent whole, then the
// write side is half-closed; the tool ends when the far side ends the stream.
// With --post, standard input is instead the body of one POST to <url> made by the
// HTTP client over a tunnel it dials (as the LDAP login's token exchange is; the URL's
// host and port play no part in where the tunnel leads, and https is checked against
// ca-file), and the response body goes to standard output; a status other than 200
// is a failure.
// Failures print the error on standard error and exit with status 1.
#include <poll.h>
#include <unistd.h>

#include <atomic>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "login/portforward.h"
#include "platform/base/error.h"
#include "platform/net/http.h"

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

// Large enough for any transfer a test or benchmark makes.
constexpr std::size_t kMaxPostBody = std::size_t{1} << 30;

int post(const kt::PortForwardDialer& dialer, const std::string& ca, const std::string& url) {
  std::string body;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot read standard input");
    if (n == 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  std::shared_ptr<platform::http::TrustPool> roots;
  if (!ca.empty()) {
    platform::Result<std::shared_ptr<platform::http::TrustPool>> pool = platform::http::NewTrustPool(ca);
    if (!pool) return fail(pool.error().Message());
    roots = *pool;
  }
  platform::http::Client client(platform::http::Transport{
      .insecure_skip_verify = false,
      .proxy_from_environment = false,
      .roots = roots,
      .dial = [&dialer](const std::string& host, const std::string& port) { return dialer.DialSocket(host, port); },
  });
  platform::http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.Set("Content-Type", "application/octet-stream");
  req.body = std::move(body);
  req.max_body_bytes = kMaxPostBody;
  req.timeout = std::chrono::minutes(5);
  platform::Result<platform::http::Response> resp = client.Do(req);
  dialer.CloseConnections();
  if (!resp) return fail(resp.error().Message());
  if (resp->status_code != 200) return fail("the server answered " + resp->status);
  if (!writeAll(1, resp->body.data(), resp->body.size())) return fail("cannot write to standard output");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* prog = argv[0];
  std::string post_url;
  if (argc > 2 && std::string(argv[1]) == "--post") {
    post_url = argv[2];
    argc -= 2;
    argv += 2;
  }
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s [--post <url>] <server-url> <ca-file> <token> <namespace> <name> <port>\n", prog);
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
  if (!post_url.empty()) return post(*dialer, ca, post_url);
  platform::Result<std::shared_ptr<kt::PortForwardConn>> conn = dialer->Dial();
  if (!conn) return fail(conn.error().Message());
  std::shared_ptr<kt::PortForwardConn> c = *conn;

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
