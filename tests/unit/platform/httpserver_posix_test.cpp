/*
 * Drives the HTTP server through real loopback sockets, and its helpers through direct calls:
 * routing, the choice of listening addresses, form parsing, the private-network preflight and a
 * slot for one value. A socket test fills a ServeMux, moves it into a Server, calls Listen so that
 * the port is known, runs Serve on a second thread, and ends with Shutdown and then join. Running
 * keeps that order for most of them; two tests write it out, one to queue connections before
 * serving starts, the other to pass its own Limits. Counters that handlers capture by reference
 * must outlive the server.
 */
#include "platform/net/httpserver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "testkit/http_peer.h"
#include "testkit/matchers.h"

namespace platform::httpserver {
namespace {

// A pattern without a trailing slash matches that one path; with one, it matches everything below
// it. The longer pattern wins over "/", so "/sub/a/b" goes to "sub", while "/sub" lacks the slash
// and falls through to "root".
TEST(ServeMux, ExactSubtreeAndCatchAllRules) {
  ServeMux mux;
  std::string hit;
  // Builds a handler that leaves its name in `hit`. The name is captured by copy because the
  // handler outlives this call's parameter; `hit` is shared by reference.
  auto named = [&](std::string n) {
    return [&hit, n](const Request&) {
      hit = n;
      return Text(200, "");
    };
  };
  ASSERT_TRUE(mux.Handle("/login", named("login")));
  ASSERT_TRUE(mux.Handle("/cb", named("cb")));
  ASSERT_TRUE(mux.Handle("/sub/", named("sub")));
  ASSERT_TRUE(mux.Handle("/", named("root")));
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {{"/login", "login"}, {"/login/x", "root"}, {"/cb", "cb"},    {"/cb/", "root"},
               {"/sub/", "sub"},    {"/sub/a/b", "sub"},  {"/sub", "root"}, {"/favicon.ico", "root"}};
  for (const Case& c : cases) {
    // Match only finds the handler. Calling it with an empty Request is what reveals, through
    // `hit`, which pattern won.
    const Handler* h = mux.Match(c.path);
    ASSERT_NE(h, nullptr) << c.path;
    (*h)(Request{});
    EXPECT_EQ(hit, c.want) << c.path;
  }
  // Handle reports refusal by its result: a pattern already taken, and one that does not begin
  // with a slash.
  EXPECT_FALSE(mux.Handle("/login", named("again")));
  EXPECT_FALSE(mux.Handle("login", named("relative")));

  ServeMux exactOnly;
  ASSERT_TRUE(exactOnly.Handle("/callback", named("cb")));
  // With no "/" pattern there is no fallback, so Match returns null and its caller has to check
  // before calling.
  EXPECT_EQ(exactOnly.Match("/other"), nullptr);
  EXPECT_EQ(exactOnly.Match("/callback/x"), nullptr);
}

TEST(ListenAddresses, LoopbackHostsStayOnLoopback) {
  const std::vector<std::string> loopback = {"127.0.0.1", "::1"};
  // The name is compared without regard to case, and any 127.x.y.z counts. Whichever form was
  // given, both the IPv4 and the IPv6 loopback come back, IPv4 first.
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.1.2.3", "::1"}) {
    EXPECT_EQ(ListenAddressesFor(host), loopback) << host;
  }
  for (const char* host : {"", "example.com", "10.0.0.1", "128.0.0.1", "::", "localhost.example.com"}) {
    EXPECT_EQ(ListenAddressesFor(host), std::vector<std::string>{""}) << host;
  }
}

// A server that serves for as long as the object lives. The thread starts in the constructor's
// body, when all members exist, since it writes `served`; it holds `this`, so the object must stay
// where it was built.
struct Running {
  explicit Running(ServeMux mux, std::vector<std::string> addrs = {"127.0.0.1"}) : server(std::move(mux)) {
    // Port "0" lets the kernel pick a free one, which tests read back with server.Port(). The
    // check below is an EXPECT because a fatal gtest assertion cannot be used in a constructor.
    auto r = server.Listen(addrs, "0");
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    thread = std::thread([this] { served = server.Serve(); });
  }
  ~Running() {
    // Shutdown has to come first: it makes Serve return, and without that join would wait forever.
    // Destroying a thread that was not joined would end the process.
    server.Shutdown();
    thread.join();
  }
  Server server;
  std::thread thread;
  Result<> served;
};

// A mux whose one handler, at every path, counts the requests that reach it.
ServeMux Counting(std::atomic<int>& hits) {
  ServeMux mux;
  // The handler keeps a reference to the caller's counter, so tests declare the counter before the
  // server and it is destroyed after it.
  EXPECT_TRUE(mux.Handle("/", [&hits](const Request&) {
    ++hits;
    return Text(200, "ok");
  }));
  return mux;
}

TEST(Server, AnswersRoutesQueriesAndUnknownPaths) {
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("/echo", [](const Request& r) {
    // Echoes what the server parsed. The query is the raw text, so %20 comes back undecoded, and
    // the header is found although the client spelled it "User-Agent".
    return Text(201, r.method + " " + r.url.path + " ? " + r.url.raw_query + " ua=" + r.headers.Get("user-agent"));
  }));
  ASSERT_TRUE(mux.Handle("/go", [](const Request&) { return Redirect("https://idp.example/auth?a=1&b=2"); }));
  Running s(std::move(mux));
  httplib::Client c("127.0.0.1", s.server.Port());
  // Keeps the 302 itself as the answer, instead of having the client go to the host in Location.
  c.set_follow_location(false);
  auto r = c.Get("/echo?x=1&y=%20", {{"User-Agent", "t"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "GET /echo ? x=1&y=%20 ua=t");
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  r = c.Get("/go");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Location"), "https://idp.example/auth?a=1&b=2");
  // No "/" pattern was registered, so the missing match turns into a 404.
  r = c.Get("/nothing");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  // The mux looks at the path alone, so a POST reaches the same handler as the GET did. The body
  // of 100000 bytes shows that a larger request is read too.
  r = c.Post("/echo", std::string(100000, 'x'), "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
}

TEST(Server, ListensOnEveryGivenAddressWithOnePort) {
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("/", [](const Request&) { return Text(200, "ok"); }));
  // Running expects Listen to succeed even where the machine has no ::1, so one address that
  // cannot be bound must not fail the whole call.
  Running s(std::move(mux), {"127.0.0.1", "::1"});
  httplib::Client v4("127.0.0.1", s.server.Port());
  auto r = v4.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  httplib::Client v6("::1", s.server.Port());
  if (auto r6 = v6.Get("/")) {
    EXPECT_EQ(r6->body, "ok");  // only where ::1 exists
  }
}

TEST(Server, BusyPortIsAnError) {
  ServeMux mux;
  Running s(std::move(mux));
  Server second{ServeMux{}};
  // Asks for the very port the kernel gave to `s`, which has to stay alive until this check is
  // done.
  EXPECT_THAT(second.Listen({"127.0.0.1"}, std::to_string(s.server.Port())),
              testkit::FailsWithMessage(::testing::HasSubstr("already in use")));
}

TEST(Server, ShutdownClosesIdleConnectionsAndWaitsForRunningHandlers) {
  std::atomic<bool> inHandler{false}, handlerDone{false};
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("/slow", [&](const Request&) {
    inHandler = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    handlerDone = true;
    return Text(200, "late");
  }));
  // Held by pointer so that the test can run the destructor at a chosen moment. The port is copied
  // out because the client thread uses it on its own time.
  auto s = std::make_unique<Running>(std::move(mux));
  const int port = s->server.Port();
  // An idle connection: opened, never sends a request.
  int raw = testkit::ConnectLoopback(port);
  ASSERT_GE(raw, 0);
  std::string body;
  std::thread slow([&] {
    httplib::Client c("127.0.0.1", port);
    if (auto r = c.Get("/slow")) body = r->body;
  });
  while (!inHandler) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop above made sure the handler has started, so this begins within its 300 ms sleep and
  // must block until it ends. The flag is checked before slow.join(), which proves that the server
  // did the waiting and not the client thread.
  s.reset();  // Shutdown + join
  EXPECT_TRUE(handlerDone);
  slow.join();
  // Read only after the join, so there is no race on `body`; it also shows that the answer still
  // went out during shutdown.
  EXPECT_EQ(body, "late");
  char c;
  // 0 is an orderly close by the other side; a connection still open would block here, and a reset
  // would give -1.
  EXPECT_EQ(::recv(raw, &c, 1, 0), 0);  // the idle connection was closed
  ::close(raw);
}

// The process's thread count, from the kernel's view of it.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "Threads:\t7", substr(8) leaves "\t7", and stoi skips the tab and gives 7. If no such
    // line can be read, the result is -1.
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Connections that send nothing cannot keep a new one out: each new connection beyond
// a peer's share (here every connection is this test's own) makes room by dropping the
// oldest idle one, and the threads stay within the cap.
TEST(Server, IdleConnectionsMakeRoomForNewOnes) {
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("/", [](const Request&) { return Text(200, "ok"); }));
  Running s(std::move(mux));
  // Taken after the server started, so its serving thread is part of the baseline and only threads
  // added for connections count.
  const int before = ThreadCount();
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(testkit::ConnectLoopback(s.server.Port()));
  const int share = Limits{}.max_per_peer;
  // On a socket the server closed, recv returns 0 each time it is asked. One that is open and
  // silent gives -1 at once, thanks to MSG_DONTWAIT.
  const auto closed = [](int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  };
  int dropped = 0;
  // Where netlink is refused (qemu-user), each owner is read from the socket table: slower.
  for (int round = 0; round < 600 && dropped < 200 - share; ++round) {
    dropped = 0;
    for (int fd : idle) dropped += closed(fd) ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(dropped, 200 - share);
  // The count alone would not show which ones went. With a share of n, the first 200 - n were
  // dropped and the last n must still be open.
  for (int i = 200 - share; i < 200; ++i) EXPECT_FALSE(closed(idle[i])) << "the newest ones wait for a request";
  EXPECT_LE(ThreadCount() - before, Limits{}.max_connections);
  // With the share still held by idle connections, a request is served at once.
  httplib::Client c("127.0.0.1", s.server.Port());
  auto r = c.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  for (int fd : idle) ::close(fd);
}

// A request whose sender closed its socket before the server looked at it: the kernel
// lists that socket with uid 0, which must not pass for root (or the person).
TEST(Server, ARequestFromASocketClosedAlreadyIsRefused) {
  std::atomic<int> hits = 0;
  ServeMux mux = Counting(hits);
  // Running would start serving at once. Here Listen comes alone, so the kernel completes
  // connections and queues them while nobody accepts.
  Server server(std::move(mux));
  ASSERT_TRUE(server.Listen({"127.0.0.1"}, "0"));
  // Sent and closed before the server accepts anything.
  for (int i = 0; i < 5; ++i) {
    const int fd = testkit::ConnectLoopback(server.Port());
    const char req[] = "GET /callback?state=forged&code=x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // The size minus 1 leaves out the literal's closing NUL.
    ASSERT_EQ(::send(fd, req, sizeof req - 1, 0), static_cast<ssize_t>(sizeof req - 1));
    ::close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::thread serving([&] { (void)server.Serve(); });
  // Accepted in order: by the time this one is answered, the five were looked at.
  httplib::Client own("127.0.0.1", server.Port());
  auto r = own.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  // The mux catches every path, so any of the five that got through would have raised the count;
  // the one hit is the test's own request.
  EXPECT_EQ(hits, 1);
  server.Shutdown();
  serving.join();
}

// Another user of the machine reaches the loopback port too: it is answered 403 and
// never reaches a handler, while this user's own request is served.
TEST(Server, ConnectionsOfOtherUsersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  std::atomic<int> hits = 0;
  ServeMux mux = Counting(hits);
  Running s(std::move(mux));
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, because after setuid the child no longer has the right to change it.
    // If either call fails, the pipe stays empty and the check on the answer fails.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = testkit::ConnectLoopback(s.server.Port());
    const char req[] = "GET /callback?state=x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!::write(fd, req, sizeof req - 1);
    char buf[512];
    // Passes the answer to the parent until the server closes the connection. The child then
    // leaves with _exit, so it runs neither the destructor of its copy of `s` nor the rest of the
    // tests.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) (void)!::write(out[1], buf, static_cast<std::size_t>(n));
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buf[512];
  // This ends only when no write end of the pipe is open: the parent has just closed its own, and
  // the child's goes when it exits.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 403 Forbidden\r\n"));
  EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\nThis login belongs to another user of this machine.\n"));
  EXPECT_EQ(hits, 0);
  httplib::Client own("127.0.0.1", s.server.Port());
  auto r = own.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(hits, 1);
}

// A request that trickles in a byte at a time loses its slot at the deadline, which
// counts for the whole request, not for each read.
TEST(Server, AWholeRequestMustArriveWithinTheDeadline) {
  std::atomic<int> hits = 0;
  ServeMux mux = Counting(hits);
  // Each byte follows the last after about 100 ms, well within 400 ms, so a limit that restarted
  // with every read would never strike.
  Server server(std::move(mux), Limits{.request_deadline = std::chrono::milliseconds(400)});
  ASSERT_TRUE(server.Listen({"127.0.0.1"}, "0"));
  std::thread serving([&] { (void)server.Serve(); });
  const int fd = testkit::ConnectLoopback(server.Port());
  // These are 27 bytes, about 2.7 s at 100 ms each; at 400 ms only the first few have been sent.
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (char c : req) {
    // Once the server has closed, sending can raise SIGPIPE, which would end the test process;
    // MSG_NOSIGNAL turns that into an error return.
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
      closed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) {
      char b;
      // Readable can mean data or a close. Only 0 is the close; a byte of an answer is read and
      // the trickle goes on.
      if (::recv(fd, &b, 1, MSG_DONTWAIT) == 0) {
        closed = true;
        break;
      }
    }
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed);
  EXPECT_LT(took, std::chrono::seconds(2));  // far less than the ~3 s the trickle would need
  EXPECT_EQ(hits, 0);
  ::close(fd);
  server.Shutdown();
  serving.join();
}

TEST(ParseForm, QueryAndFormBody) {
  auto request = [](std::string method, std::string target, std::string type, std::string body) {
    Request r;
    r.method = std::move(method);
    r.url = url::ParseRequestURI(target).value();
    // An empty type means that the request has no Content-Type header at all.
    if (!type.empty()) r.headers.Set("Content-Type", std::move(type));
    r.body = std::move(body);
    return r;
  };
  // The type is matched without regard to case and despite its charset parameter. In the body, +
  // becomes a space and %26 becomes &, so "a+b%26" reads "a b&".
  auto form = ParseForm(request("POST", "/cb?code=q&x=1", "Application/X-WWW-Form-Urlencoded; charset=UTF-8",
                                "code=a+b%26&nonce=n%3D%3D"));
  ASSERT_THAT(form, testkit::Succeeds());
  EXPECT_EQ(form->Get("code"), "a b&");  // the body's value comes first
  EXPECT_EQ(*form->All("code"), (std::vector<std::string>{"a b&", "q"}));
  EXPECT_EQ(form->Get("nonce"), "n==");
  EXPECT_EQ(form->Get("x"), "1");
  // A body of another type, or on a GET, is not a form.
  EXPECT_FALSE(ParseForm(request("POST", "/cb", "text/plain", "code=a"))->Has("code"));
  EXPECT_FALSE(ParseForm(request("GET", "/cb", "application/x-www-form-urlencoded", "code=a"))->Has("code"));
  // A broken escape fails the whole parse instead of dropping one field, whether it stands in the
  // body or, as next, in the query of a request without a form body.
  EXPECT_FALSE(ParseForm(request("POST", "/cb", "application/x-www-form-urlencoded", "code=%zz")));
  EXPECT_FALSE(ParseForm(request("POST", "/cb?a=%", "", "")));
}

TEST(PrivateNetworkPreflight, AllowsOnlyWhatABrowserAsksForAPrivateAddress) {
  EXPECT_FALSE(IsMethodAllowed("", {"POST"}));
  EXPECT_FALSE(IsMethodAllowed("POST", {}));
  // The asked-for method is folded to upper case and the list is taken as it stands: "post" finds
  // "POST", but "POST" does not find "post". OPTIONS passes although the list does not name it.
  EXPECT_TRUE(IsMethodAllowed("post", {"POST"}));
  EXPECT_TRUE(IsMethodAllowed("options", {"POST"}));
  EXPECT_FALSE(IsMethodAllowed("GET", {"POST"}));
  EXPECT_FALSE(IsMethodAllowed("POST", {"post"}));

  auto preflight = [](std::vector<std::pair<std::string, std::string>> fields) {
    Request r;
    r.method = "OPTIONS";
    for (auto& [k, v] : fields) r.headers.Set(k, v);
    return PrivateNetworkPreflight(r, {"POST"});
  };
  Response ok = preflight({{"Origin", "https://login.example"},
                           {"Access-Control-Request-Method", "post"},
                           {"Access-Control-Request-Private-Network", "true"}});
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(ok.body, "");
  // The answer names the asking origin itself, and the method in upper case though it was asked
  // for as "post".
  EXPECT_EQ(ok.headers.Get("Access-Control-Allow-Origin"), "https://login.example");
  EXPECT_EQ(ok.headers.Get("Access-Control-Allow-Methods"), "POST");
  EXPECT_EQ(ok.headers.Get("Access-Control-Allow-Private-Network"), "true");
  // Each set spoils one condition: no Origin, no private-network field, that field as "TRUE" where
  // only "true" counts, and a method outside the list.
  const std::vector<std::vector<std::pair<std::string, std::string>>> refused = {
      {{"Access-Control-Request-Method", "POST"}, {"Access-Control-Request-Private-Network", "true"}},
      {{"Origin", "https://login.example"}, {"Access-Control-Request-Method", "POST"}},
      {{"Origin", "https://login.example"},
       {"Access-Control-Request-Method", "POST"},
       {"Access-Control-Request-Private-Network", "TRUE"}},
      {{"Origin", "https://login.example"},
       {"Access-Control-Request-Method", "PUT"},
       {"Access-Control-Request-Private-Network", "true"}},
  };
  for (const auto& fields : refused) {
    Response r = preflight(fields);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "Method not allowed.\n");
    // A browser takes its permission from these headers, so a refusal must not carry them,
    // whatever its status.
    EXPECT_FALSE(r.headers.Has("Access-Control-Allow-Origin"));
    EXPECT_FALSE(r.headers.Has("Access-Control-Allow-Private-Network"));
  }
}

TEST(LoopbackServer, FallsBackToTheNextAddress) {
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("/cb", [](const Request& r) { return Text(200, r.body); }));
  // An address this machine does not have stands for a missing IPv4 loopback.
  auto s = LoopbackServer::Start(std::move(mux), nullptr, {"198.51.100.7", "::1"});
  ASSERT_THAT(s, testkit::Succeeds());
  // The first address failed to bind, so the server moved on to the next; Address tells callers
  // which one to use.
  EXPECT_EQ((*s)->Address(), "::1");
  httplib::Client c("::1", (*s)->Port());
  auto r = c.Post("/cb", "code=x", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "code=x");
  (*s)->Shutdown();
  (*s)->Shutdown();
  // Shutdown ran twice above, so repeating it has to be harmless, and after it the port no longer
  // answers.
  EXPECT_FALSE(c.Post("/cb", "code=x", "application/x-www-form-urlencoded"));

  // When no address can be bound, Start fails, and the message names the address it tried.
  EXPECT_THAT(LoopbackServer::Start(ServeMux{}, nullptr, {"198.51.100.7"}),
              testkit::FailsWithMessage(::testing::HasSubstr("198.51.100.7")));
  auto first = LoopbackServer::Start(ServeMux{}, nullptr);
  ASSERT_THAT(first, testkit::Succeeds());
  EXPECT_EQ((*first)->Address(), "127.0.0.1");
}

TEST(OneSlot, KeepsTheFirstValueAndNeverBlocksLaterOnes) {
  OneSlot<int> slot;
  EXPECT_FALSE(slot.Full());
  EXPECT_TRUE(slot.TryPut(1));
  EXPECT_TRUE(slot.Full());
  EXPECT_FALSE(slot.TryPut(2));
  // Taking the value does not free the slot: the put of 3 below is still refused, so a slot
  // carries one value in its whole life.
  EXPECT_EQ(slot.Take(), 1);
  EXPECT_FALSE(slot.TryPut(3));
}

}  // namespace
}  // namespace platform::httpserver
