// Whom the client trusts, against real TLS peers: a server is accepted only when its
// chain reaches a root the client was given and its certificate names the host asked
// for; a refused server never sees a byte of the request; refusals read the same on
// every system, whichever TLS library checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "platform/net/connect.h"
#include "platform/net/http.h"
#include "testkit/http_peer.h"
#include "testkit/matchers.h"

namespace platform::http {
namespace {

using testkit::FailsWithMessage;
using testkit::HttpPeer;
using testkit::Succeeds;
using testkit::TestPKI;

constexpr const char* kUnknownIssuer = "SSL certificate problem: unable to get local issuer certificate";
constexpr const char* kOtherHost = "SSL: no alternative certificate subject name matches target host name '127.0.0.1'";

// A TLS peer that counts every request that reached it.
class CountingPeer {
 public:
  explicit CountingPeer(const TestPKI& pki)
      : peer_(pki, [this](httplib::Server& s) {
          s.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
            ++requests_;
            return httplib::Server::HandlerResponse::Unhandled;
          });
          s.Get("/hello",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
        }) {}

  std::string URL() const { return peer_.URL("/hello"); }
  url::URL Target() const { return *url::Parse(URL()); }
  int requests() const { return requests_.load(); }

 private:
  std::atomic<int> requests_{0};
  HttpPeer peer_;
};

class HttpTrustTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    right_ = new TestPKI("IP:127.0.0.1,DNS:localhost");
    wrong_name_ = new TestPKI("DNS:elsewhere.example.test");
    stranger_ = new TestPKI("IP:127.0.0.1");
  }
  static void TearDownTestSuite() {
    delete right_;
    delete wrong_name_;
    delete stranger_;
  }

  static inline TestPKI* right_ = nullptr;       // the name asked for
  static inline TestPKI* wrong_name_ = nullptr;  // a certificate for another host
  static inline TestPKI* stranger_ = nullptr;    // an authority nobody names
};

TEST_F(HttpTrustTest, OnlyTheNamedAuthoritiesForTheRightHost) {
  CountingPeer right(*right_);
  CountingPeer wrong_name(*wrong_name_);
  struct Case {
    const char* what;
    CountingPeer& server;
    const TestPKI& named;
    const char* refusal;  // null: accepted
  } cases[] = {
      {"its own authority", right, *right_, nullptr},
      {"another authority", right, *stranger_, kUnknownIssuer},
      {"its authority, for another host", wrong_name, *wrong_name_, kOtherHost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::shared_ptr<TrustPool>> pool = NewTrustPool(c.named.ca_pem());
    ASSERT_THAT(pool, Succeeds());
    Client client(
        Transport{.insecure_skip_verify = false, .proxy_from_environment = false, .roots = *pool, .dial = nullptr});
    const int before = c.server.requests();
    Result<Response> got = client.Get(c.server.URL());
    if (c.refusal == nullptr) {
      ASSERT_THAT(got, Succeeds());
      EXPECT_EQ(got->body, "hello");
      EXPECT_EQ(c.server.requests(), before + 1);
    } else {
      EXPECT_THAT(got, FailsWithMessage("Get \"" + c.server.URL() + "\": " + c.refusal));
      EXPECT_EQ(c.server.requests(), before) << "the request reached a server that was refused";
    }

    // A connection handed over as a stream is checked the same way before it is handed
    // over, so nothing can be written to a refused server.
    Result<std::unique_ptr<Connection>> stream = Connect(ConnectOptions{.target = c.server.Target(),
                                                                        .ca_pem = c.named.ca_pem(),
                                                                        .proxy_from_environment = false,
                                                                        .timeout = std::chrono::seconds(30)});
    if (c.refusal == nullptr) {
      EXPECT_THAT(stream, Succeeds());
    } else {
      EXPECT_THAT(stream, FailsWithMessage(c.refusal));
    }
  }
}

// The process-wide client trusts the system's roots and what was added: an added
// authority does not excuse a certificate for another host.
TEST_F(HttpTrustTest, AddedAuthorityStillNeedsTheRightHost) {
  CountingPeer wrong_name(*wrong_name_);
  CountingPeer right(*right_);
  Result<int> added = AddTrustedCertificates(wrong_name_->ca_pem() + right_->ca_pem());
  ASSERT_THAT(added, Succeeds());
  ASSERT_EQ(*added, 2);

  EXPECT_THAT(DefaultClient().Get(wrong_name.URL()),
              FailsWithMessage("Get \"" + wrong_name.URL() + "\": " + kOtherHost));
  EXPECT_EQ(wrong_name.requests(), 0);
  EXPECT_THAT(DefaultClient().Get(right.URL()), Succeeds());
}

}  // namespace
}  // namespace platform::http
