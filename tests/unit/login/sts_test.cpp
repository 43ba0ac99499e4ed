// The exchange against a real TLS server (cpp-httplib) reached only through the dial
// function, with certificate authorities made for the test.
#include "login/sts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "testkit/http_peer.h"
#include "testkit/matchers.h"

namespace login::sts {
namespace {

using platform::http::Response;
using ::testing::AllOf;
using ::testing::StartsWith;
using testkit::FailsWith;
using testkit::FailsWithMessage;
using testkit::Succeeds;
using testkit::TestPKI;

// One answer of the token endpoint and what it should become. An empty error marks a row that must
// succeed.
struct Case {
  const char* name;
  int status;
  std::string body;
  std::string token;  // expected on success
  std::int32_t expires = 0;
  std::string error;  // expected message
  // The error the failure must be recognised as, whatever its text says. It has to be set on each
  // row with an error message, because the loop dereferences it there.
  const platform::Error* is = nullptr;
};

TEST(STSTokenFromResponseTest, Statuses) {
  // The status decides how the body is used: a 404 is reported without parsing it, while for 401
  // and 500 the body is still read as JSON. Field names match in any case and unknown fields are
  // ignored. The lifetime 4294967296 is 2^32, above the int32 maximum of 2147483647; cutting it to
  // 32 bits would give 0, so it has to be refused.
  const Case cases[] = {
      {"ok", 200, R"({"accessToken":"at","issuedTokenType":"x","tokenType":"Bearer","expiresIn":3600,"extra":1})", "at",
       3600, "", nullptr},
      {"ok, names in other case", 200, R"({"ACCESSTOKEN":"at2","ExpiresIn":-5})", "at2", -5, "", nullptr},
      {"ok, empty object", 200, "{}", "", 0, "", nullptr},
      {"not found, body not read", 404, "<html>not json", "", 0,
       "STS endpoint is not reachable. Please try again or contact the cluster administrator to resolve the issue",
       &ErrSTSEndpointUnreachable},
      {"unauthorized with description", 401, R"({"error":"invalid_grant","errorDescription":"bad credentials"})", "", 0,
       "could not obtain an STS token: bad credentials", &ErrSTSTokenNotObtained},
      {"unauthorized without description", 401, R"({"error":"invalid_grant"})", "", 0, "could not obtain an STS token",
       &ErrSTSTokenNotObtained},
      {"server error with HTML", 500, "<html><body>oops</body></html>", "", 0,
       "unable to parse STS Token Response: invalid character '<' looking for beginning of value",
       &ErrParseTokenResponse},
      {"empty body", 200, "", "", 0, "unable to parse STS Token Response: unexpected end of JSON input",
       &ErrParseTokenResponse},
      {"lifetime beyond 32 bits", 200, R"({"accessToken":"at","expiresIn":4294967296})", "", 0,
       "unable to parse STS Token Response: json: cannot unmarshal number 4294967296 into field expiresIn of type "
       "int32",
       &ErrParseTokenResponse},
      {"token of the wrong type", 200, R"({"accessToken":5})", "", 0,
       "unable to parse STS Token Response: json: cannot unmarshal number into field accessToken of type string",
       &ErrParseTokenResponse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response resp;
    resp.status_code = c.status;
    resp.body = c.body;
    platform::Result<STSTokenResult> r = detail::STSTokenFromResponse(resp);
    if (c.error.empty()) {
      ASSERT_THAT(r, Succeeds());
      EXPECT_EQ(r->AccessToken, c.token);
      EXPECT_EQ(r->ExpiresIn, c.expires);
    } else {
      // Text and identity are checked together: several messages share one error value, so callers
      // can tell the kind of failure without reading the text.
      EXPECT_THAT(r, AllOf(FailsWithMessage(c.error), FailsWith(*c.is)));
    }
  }
}

TEST(STSTokenUsingDialContextTest, MissingCAFailsBeforeAnyNetwork) {
  // Counts calls to the dialer, so the test can tell a refusal before any network use from a dial
  // that failed.
  int dials = 0;
  // The other fields are filled in, so the refusal can only come from the missing certificate
  // data.
  STSParams p{.Audience = "https://api.example", .SubjectToken = "tok", .SubjectTokenType = "t", .CACert = ""};
  platform::Result<STSTokenResult> r = detail::STSTokenUsingDialContext(
      p, std::string(kSTSURL), [&](const std::string&, const std::string&) -> platform::Result<platform::net::Socket> {
        ++dials;
        return platform::Error("dialled");
      });
  EXPECT_THAT(r, AllOf(FailsWith(ErrCACertNotProvided),
                       FailsWithMessage("certificateAuthorityData is not provided for the cluster in the login "
                                        "configuration file")));
  EXPECT_EQ(dials, 0);

  // The full exchange refuses it the same way, before the API server is asked.
  EXPECT_THAT(STSToken(p), FailsWith(ErrCACertNotProvided));
}

class STSServerTest : public testing::Test {
 protected:
  // The two certificate authorities are made once and shared by the tests of the suite. They are
  // unrelated, so a certificate issued by one does not verify against the other.
  static void SetUpTestSuite() {
    cluster_ = new TestPKI();
    other_ = new TestPKI();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    delete other_;
  }

  // Starts the server with a certificate from the given authority. It has to run before a dialer
  // from Dial() is used, because the dialer asks server_ for its port and server_ is empty until
  // then.
  void Start(const TestPKI& pki) {
    server_.emplace(pki, [this](httplib::Server& s) {
      s.Post("/sts/v1beta/token", [this](const httplib::Request& req, httplib::Response& res) {
        {
          // The handler runs on a server thread while the test body runs on its own, so the
          // recorded request is written under the lock. The inner block releases it before the
          // answer is built.
          std::lock_guard lock(mu_);
          body_ = req.body;
          content_type_ = req.get_header_value("Content-Type");
        }
        // With exceptions turned off, a body that is not JSON yields a discarded value instead of
        // throwing, and is then answered with 401 like a wrong token.
        auto doc = nlohmann::json::parse(req.body, nullptr, false);
        // The subject token alone decides the outcome: "good" gets a token and other values the
        // 401, so a test picks its answer through Params.
        if (!doc.is_discarded() && doc.value("subjectToken", "") == "good") {
          res.set_content(R"({"accessToken":"issued","expiresIn":7200})", "application/json");
        } else {
          res.status = 401;
          res.set_content(R"({"error":"access_denied","errorDescription":"bad credentials"})", "application/json");
        }
      });
    });
  }

  // Connects to the test server whatever the URL names, as the tunnel does.
  platform::http::Dialer Dial() {
    // The function captures the fixture, so it must not be used after the test has ended.
    return [this](const std::string& host, const std::string& port) -> platform::Result<platform::net::Socket> {
      {
        std::lock_guard lock(mu_);
        // Notes the address the exchange asked for before connecting elsewhere, which lets a test
        // check the URL's host and port.
        dialled_.push_back(host + ":" + port);
      }
      int fd = testkit::ConnectLoopback(server_->port());
      if (fd < 0) return platform::Error("connect failed");
      return platform::net::Socket(fd);
    };
  }

  // The subject token and the trusted CA are the two things the tests vary; the rest is fixed so
  // that the posted body can be compared as a whole.
  static STSParams Params(std::string subject, const std::string& ca) {
    return STSParams{.Audience = "https://api.c1.example:6443",
                     .SubjectToken = std::move(subject),
                     .SubjectTokenType = "urn:halyard:params:oauth:token-type:ldap",
                     .CACert = ca};
  }

  // Static because SetUpTestSuite runs before any fixture object exists; TearDownTestSuite deletes
  // them.
  static inline TestPKI* cluster_ = nullptr;
  static inline TestPKI* other_ = nullptr;
  // Guards body_, content_type_ and dialled_, which the handler and the dialer write.
  std::mutex mu_;
  std::string body_, content_type_;
  std::vector<std::string> dialled_;
  // Last: it stops serving before what its handlers use goes away.
  std::optional<testkit::HttpPeer> server_;
};

TEST_F(STSServerTest, PostsTheRequestThroughTheDialer) {
  Start(*cluster_);
  platform::Result<STSTokenResult> r =
      detail::STSTokenUsingDialContext(Params("good", cluster_->ca_pem()), std::string(kSTSURL), Dial());
  ASSERT_THAT(r, Succeeds());
  EXPECT_EQ(r->AccessToken, "issued");
  EXPECT_EQ(r->ExpiresIn, 7200);
  // Taken only after the exchange has returned. Holding it during the call would deadlock, since
  // the dialer and the handler need the same lock.
  std::lock_guard lock(mu_);
  // The address is the one in kSTSURL, not the port the test server really listens on, and there
  // is one entry because a single connection is enough.
  EXPECT_EQ(dialled_, std::vector<std::string>{"127.0.0.1:15001"});
  EXPECT_EQ(content_type_, "application/json");
  // The body is compared as text, so the order of the fields is fixed along with their names and
  // values.
  EXPECT_EQ(
      body_,
      R"({"grantType":"urn:ietf:params:oauth:grant-type:token-exchange","audience":"https://api.c1.example:6443",)"
      R"("requestedTokenType":"urn:ietf:params:oauth:token-type:access_token","subjectToken":"good",)"
      R"("subjectTokenType":"urn:halyard:params:oauth:token-type:ldap"})");
}

TEST_F(STSServerTest, RefusalsAndUntrustedServers) {
  Start(*cluster_);
  // The CA is the right one here, so the handshake succeeds and the refusal comes from the
  // server's 401 answer.
  EXPECT_THAT(detail::STSTokenUsingDialContext(Params("bad", cluster_->ca_pem()), std::string(kSTSURL), Dial()),
              FailsWithMessage("could not obtain an STS token: bad credentials"));

  // Only the cluster's CA is trusted: a certificate from another CA, or CA data that
  // holds no certificate, fails the handshake as a transport failure.
  for (const std::string& ca : {other_->ca_pem(), std::string("not a certificate")}) {
    // The subject token would be accepted, so only the handshake can make this fail. The message
    // names the request, and what follows the prefix is left open because it is the TLS library's
    // wording.
    EXPECT_THAT(detail::STSTokenUsingDialContext(Params("good", ca), std::string(kSTSURL), Dial()),
                AllOf(FailsWith(ErrSTSTokenNotObtained),
                      FailsWithMessage(StartsWith(
                          R"(could not obtain an STS token: Post "https://127.0.0.1:15001/sts/v1beta/token": )"))));
  }

  // The certificate must name the address in the URL.
  EXPECT_THAT(detail::STSTokenUsingDialContext(Params("good", cluster_->ca_pem()),
                                               "https://localhost:15001/sts/v1beta/token", Dial()),
              FailsWith(ErrSTSTokenNotObtained));
}

TEST(STSTokenTest, TunnelFailuresKeepTheCredentialsOut) {
  // An API server that is not there: the tunnel's failure is the request's.
  const std::string password = "pw-that-must-not-show";
  const std::string bearer = "eyJ1c2VyIjoiYSIsInBhc3N3b3JkIjoicHctdGhhdC1tdXN0LW5vdC1zaG93In0=";
  // Audience is also the address of the API server, as the Get URL in the expected message shows,
  // and port 1 is not expected to answer. The CA data is not empty, so the exchange gets past the
  // check for missing data and goes on to the tunnel.
  STSParams p{.Audience = "https://127.0.0.1:1",
              .SubjectToken = bearer,
              .SubjectTokenType = "urn:halyard:params:oauth:token-type:ldap",
              .CACert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"};
  platform::Result<STSTokenResult> r = STSToken(p);
  ASSERT_THAT(r, FailsWith(ErrSTSTokenNotObtained));
  const std::string& msg = r.error().Message();
  // The prefix follows the nesting of the steps: the token request needs a connection, the
  // connection needs a pod, and finding the pod needs the Endpoints from the API server. The
  // reason at the very end depends on the system and is not compared.
  EXPECT_THAT(r, FailsWithMessage(StartsWith(
                     R"(could not obtain an STS token: Post "https://127.0.0.1:15001/sts/v1beta/token": )"
                     R"(failed to obtain an endpoint for deployment kestrel-identity-service/gatehouse: )"
                     R"(Get "https://127.0.0.1:1/api/v1/namespaces/kestrel-identity-service/endpoints/gatehouse": )")));
  // The whole message is searched, including the end that the prefix check leaves open, where text
  // from a lower layer could bring a credential in.
  EXPECT_EQ(msg.find(bearer), std::string::npos);
  EXPECT_EQ(msg.find(password), std::string::npos);
}

}  // namespace
}  // namespace login::sts
