// The client against real local servers: HTTPS servers with certificate authorities
// made for the test, and a forward proxy that alone knows the test's host names.
#include "platform/net/http.h"

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include "testkit/env.h"
#include "testkit/forward_proxy.h"
#include "testkit/http_peer.h"
#include "testkit/matchers.h"

namespace platform::http {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::ConnectLoopback;
using testkit::FailsWith;
using testkit::FailsWithMessage;
using testkit::ForwardProxy;
using testkit::HttpPeer;
using testkit::ScopedEnv;
using testkit::Succeeds;
using testkit::TestPKI;

// Routes shared by the plain and the TLS test servers.
void AddRoutes(httplib::Server& s) {
  s.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
  s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    if (res.status != 204) res.set_content("status body", "text/plain");
  });
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    std::string text = "method=" + req.method + "\nbody=" + req.body +
                       "\nauthorization=" + req.get_header_value("Authorization") +
                       "\ncontent-type=" + req.get_header_value("Content-Type") +
                       "\nx-custom=" + req.get_header_value("X-Custom") + "\n";
    res.set_header("X-Echo-Method", req.method);
    res.set_header("X-Echo-Target", req.target);
    res.set_content(text, "text/plain");
  };
  s.Get("/echo", echo);
  s.Get(R"(/.*/echo)", echo);
  s.Post("/echo", echo);
  s.Put("/echo", echo);
  s.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    // Relative targets, resolved against the current URL.
    res.set_redirect(n == 0 ? "../echo" : std::to_string(n - 1), 302);
  });
  s.Post("/see-other", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 303); });
  s.Post("/temporary", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 307); });
  s.Get("/truncated", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("0123456789", 10);
      return false;  // drops the connection 90 bytes short
    });
  });
  s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(2000, 'x'), "application/octet-stream");
  });
}

constexpr const char* kProxyVars[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};

// One trusted HTTPS server and one plain HTTP server for the whole suite; the default
// client trusts the suite's authority from the start.
class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPKI("IP:127.0.0.1,DNS:localhost,DNS:config.example.test");
    tls_ = new HttpPeer(*pki_, AddRoutes);
    plain_ = new HttpPeer(AddRoutes);
    Result<int> added = AddTrustedCertificates(pki_->ca_pem());
    ASSERT_THAT(added, Succeeds());
    ASSERT_EQ(*added, 1);
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete tls_;
    delete pki_;
  }
  void SetUp() override {
    // Requests to loopback addresses never use a proxy, but the tests that do use one
    // must not inherit the machine's settings.
    for (const char* name : kProxyVars) env_.Unset(name);
  }

  static std::string TLS(const std::string& path) { return tls_->URL(path); }
  static std::string Plain(const std::string& path) { return plain_->URL(path); }

  static inline TestPKI* pki_ = nullptr;
  static inline HttpPeer* tls_ = nullptr;
  static inline HttpPeer* plain_ = nullptr;
  ScopedEnv env_;
};

TEST_F(HttpClientTest, TrustGrowsWithAddedCertificatesOnly) {
  // A server whose authority nobody has added yet.
  TestPKI other("IP:127.0.0.1");
  HttpPeer server(other, AddRoutes);
  std::string target = server.URL("/hello");

  EXPECT_THAT(
      DefaultClient().Get(target),
      FailsWithMessage("Get \"" + target + "\": SSL certificate problem: unable to get local issuer certificate"));

  // Blocks that are not certificates, and certificate blocks that do not parse, add
  // nothing.
  const std::string key_block = testkit::ReadFile(other.ca_key_file());
  const std::string junk = "-----BEGIN CERTIFICATE-----\nTm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  const std::string not_base64 = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  Result<int> none = AddTrustedCertificates(key_block + junk + not_base64 + "plain text\n");
  ASSERT_THAT(none, Succeeds());
  EXPECT_EQ(*none, 0);
  EXPECT_THAT(DefaultClient().Get(target), Not(Succeeds()));

  Result<int> added = AddTrustedCertificates("leading text\n" + key_block + junk + other.ca_pem());
  ASSERT_THAT(added, Succeeds());
  EXPECT_EQ(*added, 1);
  Result<Response> after = DefaultClient().Get(target);
  ASSERT_THAT(after, Succeeds());
  EXPECT_EQ(after->body, "hello");

  // Earlier additions stay, and the system's roots are still part of the pool.
  EXPECT_THAT(DefaultClient().Get(TLS("/hello")), Succeeds());
  EXPECT_EQ(*AddTrustedCertificates(pki_->ca_pem() + other.ca_pem()), 2);
  EXPECT_TRUE(LoadSystemRoots());
}

TEST_F(HttpClientTest, StatusesReachTheCallerWithTheirText) {
  const std::pair<int, std::string> cases[] = {
      {200, "200 OK"},           {204, "204 No Content"}, {404, "404 Not Found"}, {500, "500 Internal Server Error"},
      {418, "418 I'm a teapot"},
  };
  for (const auto& [code, status] : cases) {
    SCOPED_TRACE(code);
    for (const std::string& target :
         {TLS("/status/" + std::to_string(code)), Plain("/status/" + std::to_string(code))}) {
      Result<Response> r = DefaultClient().Get(target);
      ASSERT_THAT(r, Succeeds());
      EXPECT_EQ(r->status_code, code);
      EXPECT_EQ(r->status, status);
      EXPECT_EQ(r->body, code == 204 ? "" : "status body");
      EXPECT_EQ(r->url, target);
    }
  }
}

TEST_F(HttpClientTest, RequestsCarryMethodBodyAndOnlyTheCallersHeaders) {
  Request post;
  post.method = "POST";
  post.url = TLS("/echo");
  post.body = "a=1&b=2";
  post.headers.Add("X-Custom", "yes");
  Result<Response> r = DefaultClient().Do(post);
  ASSERT_THAT(r, Succeeds());
  // No content type appears unless the caller gives one.
  EXPECT_EQ(r->body, "method=POST\nbody=a=1&b=2\nauthorization=\ncontent-type=\nx-custom=yes\n");
  EXPECT_EQ(r->headers.Get("x-echo-method"), "POST");
  EXPECT_EQ(r->headers.Get("CONTENT-TYPE"), "text/plain");
  EXPECT_FALSE(r->headers.Has("X-Absent"));

  url::Values form;
  form.Set("code", "a b");
  r = DefaultClient().PostForm(Plain("/echo"), form);
  ASSERT_THAT(r, Succeeds());
  EXPECT_EQ(r->body,
            "method=POST\nbody=code=a+b\nauthorization=\n"
            "content-type=application/x-www-form-urlencoded\nx-custom=\n");

  Request put;
  put.method = "PUT";
  put.url = Plain("/echo");
  put.body = "data";
  r = DefaultClient().Do(put);
  ASSERT_THAT(r, Succeeds());
  EXPECT_TRUE(r->body.starts_with("method=PUT\nbody=data\n")) << r->body;

  // The target goes out as written, query included.
  r = DefaultClient().Get(Plain("/x/../y/./echo?q=a%20b&r"));
  ASSERT_THAT(r, Succeeds());
  EXPECT_EQ(r->headers.Get("X-Echo-Target"), "/x/../y/./echo?q=a%20b&r");

  // Values that would end a header line early are refused, not sent.
  Request injected;
  injected.url = Plain("/echo");
  injected.headers.Add("X-Custom", "a\r\nX-Evil: 1");
  EXPECT_THAT(DefaultClient().Do(injected),
              FailsWithMessage("Get \"" + Plain("/echo") + "\": invalid header field value for \"X-Custom\""));
}

TEST_F(HttpClientTest, BasicCredentialsTravelAsAnAuthorizationHeader) {
  Request req;
  req.url = TLS("/echo");
  req.basic_auth = BasicAuth{"client-id", "s3cret:x"};
  Result<Response> r = DefaultClient().Do(req);
  ASSERT_THAT(r, Succeeds());
  // base64("client-id:s3cret:x")
  EXPECT_NE(r->body.find("\nauthorization=Basic Y2xpZW50LWlkOnMzY3JldDp4\n"), std::string::npos) << r->body;

  // Credentials in the URL are used the same way, and never shown in messages.
  std::string with_user = "https://u:p@127.0.0.1:" + std::to_string(tls_->port()) + "/echo";
  r = DefaultClient().Get(with_user);
  ASSERT_THAT(r, Succeeds());
  EXPECT_NE(r->body.find("\nauthorization=Basic dTpw\n"), std::string::npos) << r->body;
  EXPECT_THAT(DefaultClient().Get("https://u:p@127.0.0.1:1/x"),
              FailsWithMessage(StartsWith("Get \"https://u:***@127.0.0.1:1/x\": ")));
}

TEST_F(HttpClientTest, RedirectsAreFollowedUpToTen) {
  Result<Response> ten = DefaultClient().Get(TLS("/redirect/9"));
  ASSERT_THAT(ten, Succeeds());
  EXPECT_EQ(ten->status_code, 200);
  EXPECT_EQ(ten->url, TLS("/echo"));
  EXPECT_TRUE(ten->body.starts_with("method=GET\n"));

  EXPECT_THAT(DefaultClient().Get(TLS("/redirect/10")),
              FailsWithMessage("Get \"" + TLS("/redirect/0") + "\": stopped after 10 redirects"));

  // 303 turns a POST into a GET without its body; 307 keeps both.
  Request post;
  post.method = "POST";
  post.url = TLS("/see-other");
  post.body = "payload";
  post.headers.Set("Content-Type", "text/plain");
  Result<Response> see_other = DefaultClient().Do(post);
  ASSERT_THAT(see_other, Succeeds());
  EXPECT_EQ(see_other->body, "method=GET\nbody=\nauthorization=\ncontent-type=\nx-custom=\n");
  post.url = TLS("/temporary");
  Result<Response> temporary = DefaultClient().Do(post);
  ASSERT_THAT(temporary, Succeeds());
  EXPECT_EQ(temporary->body, "method=POST\nbody=payload\nauthorization=\ncontent-type=text/plain\nx-custom=\n");
}

// Credentials are meant for one origin; what was asked over TLS never goes on in the
// clear.
TEST_F(HttpClientTest, RedirectsKeepCredentialsToTheirOrigin) {
  auto redirect_to = [](const std::string& target, int status) {
    return [target, status](const httplib::Request&, httplib::Response& res) { res.set_redirect(target, status); };
  };
  const std::string port = std::to_string(tls_->port());
  tls_->server().Get("/to-same-origin", redirect_to("https://127.0.0.1:" + port + "/echo", 302));
  tls_->server().Get("/to-other-host", redirect_to("https://localhost:" + port + "/echo", 302));
  tls_->server().Get("/to-plain", redirect_to(Plain("/echo"), 302));
  tls_->server().Post("/post-to-same-origin", redirect_to("/echo", 307));
  tls_->server().Post("/post-to-other-host", redirect_to("https://localhost:" + port + "/echo", 307));

  Request req;
  req.basic_auth = BasicAuth{"a", "b"};
  req.headers.Set("X-Custom", "secret-ish");
  req.url = TLS("/to-same-origin");
  Result<Response> same = DefaultClient().Do(req);
  ASSERT_THAT(same, Succeeds());
  EXPECT_NE(same->body.find("authorization=Basic YTpi\n"), std::string::npos) << same->body;
  EXPECT_NE(same->body.find("x-custom=secret-ish\n"), std::string::npos) << same->body;

  req.url = TLS("/to-other-host");
  Result<Response> other = DefaultClient().Do(req);
  ASSERT_THAT(other, Succeeds());
  EXPECT_EQ(other->url, "https://localhost:" + port + "/echo");
  EXPECT_NE(other->body.find("authorization=\n"), std::string::npos) << other->body;
  EXPECT_NE(other->body.find("x-custom=\n"), std::string::npos) << other->body;

  req.url = TLS("/to-plain");
  EXPECT_THAT(DefaultClient().Do(req),
              FailsWithMessage("Get \"" + TLS("/to-plain") +
                               "\": refusing to follow a redirect from https to plain http (" + Plain("/echo") + ")"));

  Request post;
  post.method = "POST";
  post.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  post.body = "client_secret=s3cret&refresh_token=r0";
  post.url = TLS("/post-to-same-origin");
  Result<Response> kept = DefaultClient().Do(post);
  ASSERT_THAT(kept, Succeeds());
  EXPECT_NE(kept->body.find("body=client_secret=s3cret&refresh_token=r0\n"), std::string::npos) << kept->body;
  post.url = TLS("/post-to-other-host");
  EXPECT_THAT(DefaultClient().Do(post),
              FailsWithMessage(HasSubstr(
                  "refusing to send the request body on to another origin (https://localhost:" + port + "/echo)")));
}

// A server that sends nothing, or a byte now and then, ends at the request's limit.
TEST_F(HttpClientTest, SilentAndDrippingServersEndAtTheLimit) {
  plain_->server().Get("/drip", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return sink.write("x", 1);
    });
  });
  Request req;
  req.url = Plain("/drip");
  req.timeout = std::chrono::milliseconds(700);
  EXPECT_THAT(DefaultClient().Do(req),
              AllOf(FailsWith(ErrReadingBody()),
                    FailsWithMessage("Get \"" + Plain("/drip") + "\": no complete answer within 700ms")));
  SetDefaultTimeout(std::chrono::seconds(1));
  Result<Response> silent = DefaultClient().Get(Plain("/drip"));
  SetDefaultTimeout(kDefaultTimeout);
  EXPECT_THAT(silent, FailsWithMessage("Get \"" + Plain("/drip") + "\": no complete answer within 1s"));
}

TEST_F(HttpClientTest, EnvironmentProxiesReachNamesOnlyTheProxyKnows) {
  ForwardProxy proxy({{"config.example.test:80", plain_->port()}, {"config.example.test:443", tls_->port()}});
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv env({{"http_proxy", proxy_url}, {"HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxy.port())}});

  Result<Response> plain = DefaultClient().Get("http://config.example.test/hello");
  ASSERT_THAT(plain, Succeeds());
  EXPECT_EQ(plain->body, "hello");
  // Through a CONNECT tunnel, with the server's certificate checked for the name.
  Result<Response> tls = DefaultClient().Get("https://config.example.test/hello");
  ASSERT_THAT(tls, Succeeds());
  EXPECT_EQ(tls->body, "hello");
  // Loopback targets go direct whatever the environment says.
  ASSERT_THAT(DefaultClient().Get(TLS("/hello")), Succeeds());
  EXPECT_EQ(proxy.Requests(),
            (std::vector<std::string>{"GET http://config.example.test/hello", "CONNECT config.example.test:443"}));

  // An unknown name fails at the proxy; NO_PROXY sends the request direct, where the
  // name does not resolve.
  EXPECT_THAT(DefaultClient().Get("https://unknown.example.test/"),
              FailsWithMessage(StartsWith("Get \"https://unknown.example.test/\": ")));
  ScopedEnv no_proxy("NO_PROXY", "example.test");
  EXPECT_THAT(
      DefaultClient().Get("https://config.example.test/hello"),
      FailsWithMessage("Get \"https://config.example.test/hello\": Could not resolve host: config.example.test"));
  EXPECT_EQ(proxy.Requests().size(), 3u);
}

TEST_F(HttpClientTest, InsecureClientSkipsVerificationAndProxies) {
  // A certificate from an authority nobody trusts, for a name that is not the one
  // requested.
  TestPKI untrusted("DNS:elsewhere.example.test");
  HttpPeer server(untrusted, AddRoutes);
  std::string target = server.URL("/hello");

  ASSERT_THAT(DefaultClient().Get(target), Not(Succeeds()));
  Client insecure = NewInsecureClient();
  Result<Response> r = insecure.Get(target);
  ASSERT_THAT(r, Succeeds());
  EXPECT_EQ(r->body, "hello");

  ForwardProxy proxy({{"config.example.test:443", tls_->port()}});
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv env("HTTPS_PROXY", proxy_url);
  ASSERT_THAT(DefaultClient().Get("https://config.example.test/hello"), Succeeds());
  EXPECT_THAT(insecure.Get("https://config.example.test/hello"), FailsWithMessage(HasSubstr("Could not resolve host")));
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

TEST_F(HttpClientTest, BodyFailuresAreToldApartFromRequestFailures) {
  Request req;
  req.url = TLS("/big");
  req.max_body_bytes = 2000;
  Result<Response> exact = DefaultClient().Do(req);
  ASSERT_THAT(exact, Succeeds());
  EXPECT_EQ(exact->body.size(), 2000u);

  req.max_body_bytes = 1999;
  EXPECT_THAT(
      DefaultClient().Do(req),
      AllOf(FailsWith(ErrReadingBody()),
            FailsWithMessage("Get \"" + TLS("/big") + "\": response body is larger than the limit of 1999 bytes")));

  EXPECT_THAT(DefaultClient().Get(Plain("/truncated")),
              AllOf(FailsWith(ErrReadingBody()), FailsWithMessage(HasSubstr("90 bytes remaining"))));

  EXPECT_THAT(DefaultClient().Get("http://127.0.0.1:1/"), AllOf(Not(Succeeds()), Not(FailsWith(ErrReadingBody()))));
}

TEST_F(HttpClientTest, FailuresNameTheMethodURLAndReason) {
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://127.0.0.1/x", "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"http:///x", "Get \"http:///x\": no Host in request URL"},
      {"http://127.0.0.1:1/x", "Get \"http://127.0.0.1:1/x\": Failed to connect to 127.0.0.1 port 1"},
      {"::nope", "parse \"::nope\": missing protocol scheme"},
  };
  for (const auto& [target, prefix] : cases) {
    EXPECT_THAT(DefaultClient().Get(target), FailsWithMessage(StartsWith(prefix))) << target;
  }
}

TEST_F(HttpClientTest, DialerCarriesConnectionsForNamesItKnows) {
  std::vector<std::string> dialled;
  auto dial = [&](const std::string& host, const std::string& port) -> Result<platform::net::Socket> {
    dialled.push_back(host + ":" + port);
    if (host == "svc.cluster.test") return platform::net::Socket(ConnectLoopback(plain_->port()));
    // The address only names the server for the certificate check.
    if (host == "127.0.0.1" && port == "15001") return platform::net::Socket(ConnectLoopback(tls_->port()));
    return Error("no route to " + host);
  };
  Client tunnel(
      Transport{.insecure_skip_verify = false, .proxy_from_environment = false, .roots = nullptr, .dial = dial});
  Result<Response> r = tunnel.Get("http://svc.cluster.test:8080/hello");
  ASSERT_THAT(r, Succeeds());
  EXPECT_EQ(r->body, "hello");
  EXPECT_THAT(tunnel.Get("http://other.test/hello"),
              FailsWithMessage("Get \"http://other.test/hello\": no route to other.test"));

  // TLS through the dialler, checked against a pool of the caller's own.
  Result<std::shared_ptr<TrustPool>> pool = NewTrustPool("junk\n" + pki_->ca_pem());
  ASSERT_THAT(pool, Succeeds());
  Client sts(Transport{.insecure_skip_verify = false, .proxy_from_environment = false, .roots = *pool, .dial = dial});
  Request post;
  post.method = "POST";
  post.url = "https://127.0.0.1:15001/echo";
  post.body = "{}";
  post.headers.Set("Content-Type", "application/json");
  r = sts.Do(post);
  ASSERT_THAT(r, Succeeds());
  EXPECT_EQ(r->body, "method=POST\nbody={}\nauthorization=\ncontent-type=application/json\nx-custom=\n");

  // A pool without certificates trusts nothing, the system's roots included.
  Result<std::shared_ptr<TrustPool>> empty = NewTrustPool("no certificates here");
  ASSERT_THAT(empty, Succeeds());
  Client nothing(
      Transport{.insecure_skip_verify = false, .proxy_from_environment = false, .roots = *empty, .dial = dial});
  EXPECT_THAT(nothing.Get("https://127.0.0.1:15001/hello"),
              FailsWithMessage(StartsWith("Get \"https://127.0.0.1:15001/hello\": ")));
  EXPECT_EQ(dialled,
            (std::vector<std::string>{"svc.cluster.test:8080", "other.test:80", "127.0.0.1:15001", "127.0.0.1:15001"}));
}

// A dialled connection is the client's to close: each hop's, once its answer is in,
// though the server would keep it open.
TEST_F(HttpClientTest, DialledConnectionsEndWithTheirHop) {
  const std::string answers[] = {
      "HTTP/1.1 302 Found\r\nLocation: /second\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",
  };
  std::vector<platform::net::Socket> server_ends;
  std::vector<std::thread> servers;
  auto dial = [&](const std::string&, const std::string&) -> Result<platform::net::Socket> {
    Result<std::pair<platform::net::Socket, platform::net::Socket>> pair = platform::net::SocketPair();
    if (!pair) return pair.error();
    const std::string& answer = answers[server_ends.size() % 2];
    const platform::net::Socket::Native server = pair->second.Get();
    server_ends.push_back(std::move(pair->second));
    servers.emplace_back([server, answer] {
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        Result<std::size_t> n = platform::net::Recv(server, buf);
        if (!n || *n == 0) return;
        request.append(buf, *n);
      }
      platform::net::SendAll(server, answer);
    });
    return std::move(pair->first);
  };
  Client tunnel(
      Transport{.insecure_skip_verify = false, .proxy_from_environment = false, .roots = nullptr, .dial = dial});
  Result<Response> r = tunnel.Get("http://svc.cluster.test/first");
  for (std::thread& t : servers) t.join();
  ASSERT_THAT(r, Succeeds());
  EXPECT_EQ(r->body, "hi");
  ASSERT_EQ(server_ends.size(), 2u);
  for (const platform::net::Socket& end : server_ends) {
    // Without waiting: an end still open would have nothing to read yet.
    ASSERT_THAT(platform::net::SetNonBlocking(end.Get()), Succeeds());
    char c;
    EXPECT_THAT(platform::net::Recv(end.Get(), std::span<char>(&c, 1)), FailsWith(platform::ErrEOF))
        << "the client's end is still open";
  }
}

TEST_F(HttpClientTest, DefaultClientServesSeveralThreadsAtOnce) {
  // The callback servers' threads may make requests while the main thread does.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        Result<Response> r = DefaultClient().Get(t % 2 == 0 ? TLS("/hello") : Plain("/redirect/1"));
        if (r && r->status_code == 200) ++ok;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
}

// Run on its own (as ctest runs every test), this is a process whose pool holds the
// system's roots and nothing else: they must still be what requests are checked with.
TEST(TrustPool, SystemRootsWithNothingAddedStillVerify) {
  TestPKI other("IP:127.0.0.1");
  HttpPeer server(other, AddRoutes);
  ASSERT_THAT(LoadSystemRoots(), Succeeds());
  ASSERT_THAT(AddTrustedCertificates("no certificate here"), Succeeds());
  const std::string target = server.URL("/hello");
  EXPECT_THAT(
      DefaultClient().Get(target),
      FailsWithMessage("Get \"" + target + "\": SSL certificate problem: unable to get local issuer certificate"));
}

TEST(ProxyConfig, ChoosesByTheStandardRules) {
  struct Case {
    ProxyConfig config;
    std::string target;
    std::string want;  // "" for a direct connection
  };
  const ProxyConfig both{"http://hp:3128", "https://sp", ""};
  const Case cases[] = {
      {both, "http://a.example/x", "http://hp:3128"},
      {both, "https://a.example/x", "https://sp:443"},
      {{"proxy.local:8080", "", ""}, "http://a/", "http://proxy.local:8080"},
      {{"", "socks5://s", ""}, "https://a/", "socks5://s:1080"},
      {{"", "http://u:p@sp:1", ""}, "https://a/", "http://u:p@sp:1"},
      {{"http://hp", "", ""}, "https://a/", ""},  // no proxy for that scheme
      {{"http://hp", "", ""}, "http://hp/", "http://hp:80"},
      {both, "https://localhost:8443/", ""},
      {both, "https://LOCALHOST/", ""},
      {both, "http://127.0.0.9/", ""},
      {both, "http://[::1]:80/", ""},
      {{"http://hp", "", "*"}, "http://a/", ""},
      {{"http://hp", "", "example.com"}, "http://example.com/", ""},
      {{"http://hp", "", "example.com"}, "http://a.example.com/", ""},
      {{"http://hp", "", "example.com"}, "http://notexample.com/", "http://hp:80"},
      {{"http://hp", "", ".example.com"}, "http://example.com/", "http://hp:80"},
      {{"http://hp", "", "*.example.com"}, "http://b.example.com/", ""},
      {{"http://hp", "", " other.org , Example.COM "}, "http://x.example.com/", ""},
      {{"http://hp", "", "example.com:8080"}, "http://example.com:8080/", ""},
      {{"http://hp", "", "example.com:8080"}, "http://example.com/", "http://hp:80"},
      {{"http://hp", "", "10.0.0.0/8"}, "http://10.1.2.3/", ""},
      {{"http://hp", "", "10.0.0.0/8"}, "http://11.1.2.3/", "http://hp:80"},
      {{"http://hp", "", "10.0.0.0/8"}, "http://tenant.example/", "http://hp:80"},
      {{"http://hp", "", "192.168.1.1"}, "http://192.168.1.1/", ""},
      {{"http://hp", "", "192.168.1.1:81"}, "http://192.168.1.1/", "http://hp:80"},
      {{"http://hp", "", "[2001:db8::1]:80"}, "http://[2001:db8::1]/", ""},
      {{"http://hp", "", "2001:db8::/32"}, "http://[2001:db8::5]/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " no_proxy=" + c.config.no_proxy);
    std::optional<url::URL> proxy = c.config.ProxyFor(*url::Parse(c.target));
    EXPECT_EQ(proxy ? proxy->String() : "", c.want);
  }
}

TEST(ProxyConfig, UpperCaseVariablesWin) {
  if (!testkit::EnvNamesAreCaseSensitive()) GTEST_SKIP() << "one variable under both spellings here";
  ScopedEnv env({{"HTTPS_PROXY", "http://upper:1"},
                 {"https_proxy", "http://lower:1"},
                 {"HTTP_PROXY", std::nullopt},
                 {"http_proxy", "http://lower:2"},
                 {"NO_PROXY", std::nullopt},
                 {"no_proxy", "skip.example"}});
  ProxyConfig config = ProxyConfig::FromEnvironment();
  EXPECT_EQ(config.https_proxy, "http://upper:1");
  EXPECT_EQ(config.http_proxy, "http://lower:2");
  EXPECT_EQ(config.no_proxy, "skip.example");
}

TEST(Headers, LookupIgnoresCaseAndKeepsOrder) {
  Headers h;
  h.Add("Set-Cookie", "a=1");
  h.Add("set-cookie", "b=2");
  h.Add("Content-Type", "text/plain");
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  h.Set("SET-COOKIE", "c=3");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"c=3"}));
  h.Del("content-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(CanonicalHeaderKey("www-authenticate"), "Www-Authenticate");
  EXPECT_EQ(CanonicalHeaderKey("x y"), "x y");
}

}  // namespace
}  // namespace platform::http
