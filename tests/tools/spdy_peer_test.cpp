// Our SPDY sessions against spdy-transport (tests/integration/spdy_peer/echo.js),
// run by tests/integration/spdy_peer_test.sh, which starts the peers and passes:
//   SPDY_PEER_ADDR    host:port of the plain-TCP SPDY server
//   SPDY_PEER_URL     https://127.0.0.1:port of the TLS server that wants the upgrade
//   SPDY_PEER_CA      its CA (PEM file); SPDY_PEER_OTHER_CA a CA that did not issue it
//   SPDY_PEER_TOKEN   the bearer token it accepts
//   SPDY_PEER_PROXY   http://127.0.0.1:port of a CONNECT proxy; SPDY_PEER_PROXY_LOG
//                     the file where it notes every tunnel
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "platform/spdy/spdy.h"
#include "testkit/env.h"
#include "testkit/tempdir.h"

namespace platform::spdy {
namespace {

using namespace std::chrono_literals;
using testkit::ReadFile;

// Uses ADD_FAILURE because the fatal ASSERT macros need a function that returns void; the caller
// goes on with "".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) {
    ADD_FAILURE() << name << " is not set";
    return {};
  }
  return v;
}

// Takes an IPv4 literal and a port, split at the last colon; inet_pton resolves no host names. A
// failed connect is recorded, but the descriptor is still returned, and the caller owns it.
int ConnectTcp(const std::string& addr) {
  std::size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

// Each call opens a connection and a session of its own, so stream numbers start again at 1.
std::shared_ptr<Session> Plain() {
  return Session::Start(SocketTransport(net::Socket(ConnectTcp(Env("SPDY_PEER_ADDR")))));
}

// Bytes that differ from position to position, so a lost or doubled chunk shows.
std::string Pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  // The first term alone repeats every 256 bytes, so what follows a lost 16384-byte chunk would
  // still look right; i / 997 differs by 16 or 17 across such a gap and shows it. The seed sets
  // streams apart: byte 0 is 7 for seed 1 and 14 for seed 2.
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed) * 7 + i / 997) & 0xff);
  return s;
}

// Reads until the end; the error text if the stream ended otherwise.
std::pair<std::string, std::string> Drain(Stream& s) {
  std::string got;
  char buf[16384];
  for (;;) {
    Result<std::size_t> n = s.Read(buf);
    // An orderly end also arrives as an error, ErrEOF, and becomes "". Bytes read before a failure
    // are returned with its text, which the "die" case below relies on.
    if (!n) return {got, Is(n.error(), ErrEOF) ? "" : n.error().Message()};
    got.append(buf, *n);
  }
}

// Only "mode" varies between the tests; it names what the peer is to do with the stream.
HeaderList Mode(const std::string& mode) {
  return {{"port", "8443"}, {"requestID", "1"}, {"streamType", "data"}, {"mode", mode}};
}

// Both streams write and read at the same time. The echo comes back while data is still going out,
// so a writer whose echo nobody reads could stall on flow control.
TEST(SpdyPeer, SeveralHundredKiBCrossBothWaysOnTwoStreamsAtOnce) {
  std::shared_ptr<Session> session = Plain();
  Result<std::shared_ptr<Stream>> a = session->CreateStream(Mode("echo"));
  ASSERT_TRUE(a) << a.error().Message();
  Result<std::shared_ptr<Stream>> b = session->CreateStream(Mode("echo"));
  ASSERT_TRUE(b) << b.error().Message();
  // Streams opened by a SPDY client have odd, rising numbers, hence 1 and 3.
  EXPECT_EQ((*a)->Id(), 1u);
  EXPECT_EQ((*b)->Id(), 3u);
  const std::string pa = Pattern(700u << 10, 1), pb = Pattern(500u << 10, 2);
  auto write = [](std::shared_ptr<Stream> s, const std::string& data) {
    // The stream is captured by value but the data by reference, so pa and pb must outlive the
    // tasks. They do even on an early exit: the futures are declared later, are destroyed first,
    // and wait for their task.
    return std::async(std::launch::async, [s, &data] {
      // substr shortens the last piece: 700 KiB is 716800 bytes, sent as 14 pieces of 50000 and
      // one of 16800.
      for (std::size_t off = 0; off < data.size(); off += 50000) {
        if (!s->Write(std::string_view(data).substr(off, 50000))) return false;
      }
      // Ends our direction only, so the rest of the echo can still be read.
      return static_cast<bool>(s->CloseWrite());
    });
  };
  auto wa = write(*a, pa), wb = write(*b, pb);
  auto ra = std::async(std::launch::async, [&] { return Drain(**a); });
  auto rb = std::async(std::launch::async, [&] { return Drain(**b); });
  EXPECT_TRUE(wa.get());
  EXPECT_TRUE(wb.get());
  auto [ga, ea] = ra.get();
  auto [gb, eb] = rb.get();
  EXPECT_EQ(ea, "");
  EXPECT_EQ(eb, "");
  // Compared inside EXPECT_TRUE so that a mismatch prints the sizes, not hundreds of KiB of data.
  EXPECT_TRUE(ga == pa) << "stream 1 got " << ga.size() << " bytes of " << pa.size();
  EXPECT_TRUE(gb == pb) << "stream 3 got " << gb.size() << " bytes of " << pb.size();
  EXPECT_TRUE(session->Close());
}

// The "size" answer is the number of bytes the peer received, which it can know only after our end
// of stream. Reading "12345" therefore shows that both the data and the FIN arrived.
TEST(SpdyPeer, FinFromUsIsSeenAndServerPingsAreAnswered) {
  std::shared_ptr<Session> session = Plain();
  Result<std::shared_ptr<Stream>> s = session->CreateStream(Mode("size"));
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE((*s)->Write(std::string(12345, 'z')));
  ASSERT_TRUE((*s)->CloseWrite());
  EXPECT_EQ(Drain(**s), std::make_pair(std::string("12345"), std::string()));

  // The server writes "pong" only once our answer to its PING arrived.
  Result<std::shared_ptr<Stream>> p = session->CreateStream(Mode("ping"));
  ASSERT_TRUE(p) << p.error().Message();
  char buf[8];
  Result<std::size_t> n = (*p)->Read(buf);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string(buf, *n), "pong");
  // The opposite direction: our PING, answered by the peer.
  EXPECT_TRUE(session->Ping(5s));
}

// Every case gets a new session, because some of them end the whole session and the expected
// messages name stream 1.
TEST(SpdyPeer, RefusalsResetsGoawayAndADyingServer) {
  struct Case {
    const char* mode;
    const char* create_error;  // CreateStream's error, or nullptr when it succeeds
    const char* got;           // what Read returns before the error
    const char* read_error;
  };
  const Case cases[] = {
      {"refuse", "spdy: stream 1 reset by the peer: REFUSED_STREAM", "", ""},
      {"reset", nullptr, "", "spdy: stream 1 reset by the peer: CANCEL"},
      {"goaway", nullptr, "", "spdy: the peer ended the session (GOAWAY, OK)"},
      {"die", nullptr, "partial", "spdy: connection closed by the peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::shared_ptr<Session> session = Plain();
    // A refusal is expected from CreateStream itself, not from a later Read, so creation has to
    // take the peer's reply into account.
    Result<std::shared_ptr<Stream>> s = session->CreateStream(Mode(c.mode), 5s);
    if (c.create_error != nullptr) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.create_error);
      continue;
    }
    ASSERT_TRUE(s) << s.error().Message();
    // The dying server may already have closed the connection, and a write that failed on it would
    // end the test before the read is checked.
    if (std::string(c.mode) != "die") {
      ASSERT_TRUE((*s)->Write("x"));
    }
    auto [got, error] = Drain(**s);
    EXPECT_EQ(got, c.got);
    EXPECT_EQ(error, c.read_error);
  }
}

// Drives a stream through an ordinary descriptor with write, shutdown and read, then checks that
// closing the socket calls the callback exactly once.
TEST(SpdyPeer, StreamSocketCarriesAWholeExchange) {
  std::shared_ptr<Session> session = Plain();
  Result<std::shared_ptr<Stream>> s = session->CreateStream(Mode("echo"));
  ASSERT_TRUE(s) << s.error().Message();
  std::promise<void> closed;
  std::atomic<int> calls{0};
  Result<net::Socket> socket = StreamSocket(*s, [&] {
    // A second set_value would throw, so only the first call sets the promise; the counter still
    // records extra calls for the check at the end.
    if (calls++ == 0) closed.set_value();
  });
  ASSERT_TRUE(socket) << socket.error().Message();
  const int fd = static_cast<int>(socket->Get());
  const std::string data = Pattern(300u << 10, 3);
  // Writes on its own thread: with nobody reading the echo, 300 KiB could fill the buffers on the
  // way and block both sides.
  auto writer = std::async(std::launch::async, [&] {
    std::string_view left = data;
    while (!left.empty()) {
      ssize_t n = ::write(fd, left.data(), std::min<std::size_t>(left.size(), 65536));
      if (n <= 0) return false;
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    return ::shutdown(fd, SHUT_WR) == 0;
  });
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  EXPECT_TRUE(writer.get());
  // read leaves 0 in n at an orderly end and -1 on an error, which the loop alone does not tell
  // apart.
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(got == data) << "got " << got.size() << " bytes of " << data.size();
  socket->Close();
  // Waits because the callback need not have run by the time Close returns.
  ASSERT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(calls.load(), 1);
}

// Options for a dial that should succeed; the failure cases pass other pod names to get other
// answers from the server. The proxy is off so that the runner's own environment has no influence.
DialOptions Upgrade(const std::string& pod) {
  DialOptions o;
  o.url = Env("SPDY_PEER_URL") + "/api/v1/namespaces/ns/pods/" + pod + "/portforward";
  o.ca_pem = ReadFile(Env("SPDY_PEER_CA"));
  o.bearer_token = Env("SPDY_PEER_TOKEN");
  o.protocols = {"portforward.k8s.io"};
  o.proxy_from_environment = false;
  return o;
}

TEST(SpdyPeer, DialUpgradesOverTlsAndCarriesStreams) {
  Result<std::shared_ptr<Session>> session = Session::Dial(Upgrade("gatehouse-0"));
  ASSERT_TRUE(session) << session.error().Message();
  EXPECT_EQ((*session)->Protocol(), "portforward.k8s.io");
  Result<std::shared_ptr<Stream>> s = (*session)->CreateStream(Mode("echo"));
  ASSERT_TRUE(s) << s.error().Message();
  const std::string data = Pattern(400u << 10, 4);
  // Writes from another thread while this one drains the echo; && half-closes only after the whole
  // Write succeeded.
  auto w = std::async(std::launch::async, [&] { return (*s)->Write(data) && (*s)->CloseWrite(); });
  auto [got, error] = Drain(**s);
  EXPECT_TRUE(w.get());
  EXPECT_EQ(error, "");
  EXPECT_TRUE(got == data) << "got " << got.size() << " bytes of " << data.size();
  EXPECT_TRUE((*session)->Close());
}

// Each case changes the working options in one respect and expects Dial to fail with a given
// message.
TEST(SpdyPeer, DialFailures) {
  struct Case {
    const char* name;
    std::function<void(DialOptions&)> change;
    std::string error;  // the whole message, or its start when it ends in "*"
  };
  const std::string token = Env("SPDY_PEER_TOKEN");
  const Case cases[] = {
      {"wrong token", [](DialOptions& o) { o.bearer_token = "wrong"; }, "unable to upgrade connection: Unauthorized"},
      {"Status message", [](DialOptions& o) { o = Upgrade("missing"); },
       "unable to upgrade connection: pods \"missing\" not found"},
      {"plain-text body", [](DialOptions& o) { o = Upgrade("plain"); },
       "unable to upgrade connection: upgrade exploded"},
      {"chunked body", [](DialOptions& o) { o = Upgrade("chunked"); }, "unable to upgrade connection: chunked failure"},
      {"answer head without end", [](DialOptions& o) { o = Upgrade("endless"); },
       "unable to upgrade connection: the server's answer is too large"},
      {"no protocol picked", [](DialOptions& o) { o = Upgrade("noproto"); },
       "unable to negotiate protocol: client supports \"portforward.k8s.io\", server returned \"\""},
      {"server not trusted", [](DialOptions& o) { o.ca_pem = ReadFile(Env("SPDY_PEER_OTHER_CA")); },
       "POST \"https://127.0.0.1:*"},
      {"host name not in the certificate",
       [](DialOptions& o) { o.url.replace(o.url.find("127.0.0.1"), 9, "localhost"); }, "POST \"https://localhost:*"},
      {"nothing listening",
       [](DialOptions& o) { o.url = "https://127.0.0.1:1/api/v1/namespaces/ns/pods/p/portforward"; },
       "POST \"https://127.0.0.1:1/api/v1/namespaces/ns/pods/p/portforward\": *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DialOptions o = Upgrade("gatehouse-0");
    c.change(o);
    Result<std::shared_ptr<Session>> session = Session::Dial(o);
    // Fatal for the whole test, not just this case: the cases after it do not run.
    ASSERT_FALSE(session);
    const std::string& msg = session.error().Message();
    std::cout << c.name << ": " << msg << "\n";
    if (c.error.ends_with("*")) {
      EXPECT_TRUE(msg.starts_with(c.error.substr(0, c.error.size() - 1))) << msg;
    } else {
      EXPECT_EQ(msg, c.error);
    }
    // The token never shows in what the caller may print.
    EXPECT_EQ(msg.find(token), std::string::npos) << msg;
  }
}

TEST(SpdyPeer, DialGoesThroughTheProxyTheEnvironmentNames) {
  // The proxy sends every tunnel to the TLS server, whose certificate also names
  // kube.test; a loopback address would never be proxied.
  Result<std::shared_ptr<Session>> session = [] {
    // Lives until the lambda returns, so the variables are in place for the dial alone. Setting
    // NO_PROXY to an unrelated name keeps a value from the runner's environment from exempting
    // kube.test.
    testkit::ScopedEnv env({{"HTTPS_PROXY", Env("SPDY_PEER_PROXY")}, {"NO_PROXY", "example.com"}});
    DialOptions o = Upgrade("gatehouse-0");
    o.url = "https://kube.test:6443/api/v1/namespaces/ns/pods/gatehouse-0/portforward";
    // Upgrade turns this off, so it has to be set again here.
    o.proxy_from_environment = true;
    return Session::Dial(o);
  }();
  ASSERT_TRUE(session) << session.error().Message();
  // A working session does not prove the route; the proxy's log does.
  EXPECT_NE(ReadFile(Env("SPDY_PEER_PROXY_LOG")).find("CONNECT kube.test:6443"), std::string::npos);
  Result<std::shared_ptr<Stream>> s = (*session)->CreateStream(Mode("size"));
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE((*s)->Write("abc") && (*s)->CloseWrite());
  EXPECT_EQ(Drain(**s).first, "3");
}

}  // namespace
}  // namespace platform::spdy
