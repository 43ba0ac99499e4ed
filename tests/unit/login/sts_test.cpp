// The exchange against a real TLS server (cpp-httplib) reached only through the dial
// function, with certificate authorities made for the test.
#include "login/sts.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace login::sts {
namespace {

namespace fs = std::filesystem;
using platform::http::Response;

struct Case {
  const char* name;
  int status;
  std::string body;
  std::string token;        // expected on success
  std::int32_t expires = 0;
  std::string error;        // expected message
  const platform::Error* is = nullptr;
};

TEST(STSTokenFromResponseTest, Statuses) {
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
    platform::Result<STSTokenResult> r = stsTokenFromResponse(resp);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->AccessToken, c.token);
      EXPECT_EQ(r->ExpiresIn, c.expires);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
      EXPECT_TRUE(platform::Is(r.error(), *c.is));
    }
  }
}

TEST(STSTokenUsingDialContextTest, MissingCAFailsBeforeAnyNetwork) {
  int dials = 0;
  STSParams p{.Audience = "https://api.example", .SubjectToken = "tok", .SubjectTokenType = "t", .CACert = ""};
  platform::Result<STSTokenResult> r =
      stsTokenUsingDialContext(p, std::string(kSTSURL), [&](const std::string&, const std::string&) -> platform::Result<int> {
        ++dials;
        return platform::Error("dialled");
      });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "certificateAuthorityData is not provided for the cluster in the login configuration file");
  EXPECT_TRUE(platform::Is(r.error(), ErrCACertNotProvided));
  EXPECT_EQ(dials, 0);

  // The full exchange refuses it the same way, before the API server is asked.
  r = STSToken(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(platform::Is(r.error(), ErrCACertNotProvided));
}

void Run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A CA and a server certificate for 127.0.0.1 that it signed.
struct PKI {
  std::string ca_pem;
  fs::path cert, key;
  static PKI Make(const fs::path& dir, const std::string& name) {
    PKI p;
    const std::string d = dir.string() + "/" + name;
    fs::create_directories(d);
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" + name +
        "-ca -keyout " + d + "/ca.key -out " + d + "/ca.crt -addext basicConstraints=critical,CA:TRUE" +
        " -addext keyUsage=critical,keyCertSign,cRLSign");
    Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=sts -keyout " + d +
        "/server.key -out " + d + "/server.csr");
    std::ofstream(d + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                     "extendedKeyUsage=serverAuth\n";
    Run("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.crt -CAkey " + d +
        "/ca.key -CAcreateserial -extfile " + d + "/ext.cnf -out " + d + "/server.crt");
    p.ca_pem = ReadFile(d + "/ca.crt");
    p.cert = d + "/server.crt";
    p.key = d + "/server.key";
    return p;
  }
};

class STSServerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("sts-" + std::to_string(::getpid())));
    cluster_ = new PKI(PKI::Make(*dir_, "cluster"));
    other_ = new PKI(PKI::Make(*dir_, "other"));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete cluster_;
    delete other_;
    delete dir_;
  }

  void Start(const PKI& pki) {
    server_ = std::make_unique<httplib::SSLServer>(pki.cert.c_str(), pki.key.c_str());
    server_->Post("/sts/v1beta/token", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        body_ = req.body;
        content_type_ = req.get_header_value("Content-Type");
      }
      auto doc = nlohmann::json::parse(req.body, nullptr, false);
      if (!doc.is_discarded() && doc.value("subjectToken", "") == "good") {
        res.set_content(R"({"accessToken":"issued","expiresIn":7200})", "application/json");
      } else {
        res.status = 401;
        res.set_content(R"({"error":"access_denied","errorDescription":"bad credentials"})", "application/json");
      }
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  // Connects to the test server whatever the URL names, as the tunnel does.
  platform::http::Dialer Dial() {
    return [this](const std::string& host, const std::string& port) -> platform::Result<int> {
      {
        std::lock_guard lock(mu_);
        dialled_.push_back(host + ":" + port);
      }
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port_));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return platform::Error("connect failed");
      }
      return fd;
    };
  }

  static STSParams Params(std::string subject, const std::string& ca) {
    return STSParams{.Audience = "https://api.c1.example:6443",
                     .SubjectToken = std::move(subject),
                     .SubjectTokenType = "urn:halyard:params:oauth:token-type:ldap",
                     .CACert = ca};
  }

  static fs::path* dir_;
  static PKI* cluster_;
  static PKI* other_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::string body_, content_type_;
  std::vector<std::string> dialled_;
};

fs::path* STSServerTest::dir_ = nullptr;
PKI* STSServerTest::cluster_ = nullptr;
PKI* STSServerTest::other_ = nullptr;

TEST_F(STSServerTest, PostsTheRequestThroughTheDialer) {
  Start(*cluster_);
  platform::Result<STSTokenResult> r = stsTokenUsingDialContext(Params("good", cluster_->ca_pem), std::string(kSTSURL), Dial());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->AccessToken, "issued");
  EXPECT_EQ(r->ExpiresIn, 7200);
  std::lock_guard lock(mu_);
  EXPECT_EQ(dialled_, std::vector<std::string>{"127.0.0.1:15001"});
  EXPECT_EQ(content_type_, "application/json");
  EXPECT_EQ(body_,
            R"({"grantType":"urn:ietf:params:oauth:grant-type:token-exchange","audience":"https://api.c1.example:6443",)"
            R"("requestedTokenType":"urn:ietf:params:oauth:token-type:access_token","subjectToken":"good",)"
            R"("subjectTokenType":"urn:halyard:params:oauth:token-type:ldap"})");
}

TEST_F(STSServerTest, RefusalsAndUntrustedServers) {
  Start(*cluster_);
  platform::Result<STSTokenResult> r = stsTokenUsingDialContext(Params("bad", cluster_->ca_pem), std::string(kSTSURL), Dial());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "could not obtain an STS token: bad credentials");

  // Only the cluster's CA is trusted: a certificate from another CA, or CA data that
  // holds no certificate, fails the handshake as a transport failure.
  for (const std::string& ca : {other_->ca_pem, std::string("not a certificate")}) {
    r = stsTokenUsingDialContext(Params("good", ca), std::string(kSTSURL), Dial());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(platform::Is(r.error(), ErrSTSTokenNotObtained));
    EXPECT_TRUE(r.error().Message().starts_with(
        R"(could not obtain an STS token: Post "https://127.0.0.1:15001/sts/v1beta/token": )"))
        << r.error().Message();
  }

  // The certificate must name the address in the URL.
  r = stsTokenUsingDialContext(Params("good", cluster_->ca_pem), "https://localhost:15001/sts/v1beta/token", Dial());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(platform::Is(r.error(), ErrSTSTokenNotObtained)) << r.error().Message();
}

TEST(STSTokenTest, TunnelFailuresKeepTheCredentialsOut) {
  // An API server that is not there: the tunnel's failure is the request's.
  const std::string password = "pw-that-must-not-show";
  const std::string bearer = "eyJ1c2VyIjoiYSIsInBhc3N3b3JkIjoicHctdGhhdC1tdXN0LW5vdC1zaG93In0=";
  STSParams p{.Audience = "https://127.0.0.1:1",
              .SubjectToken = bearer,
              .SubjectTokenType = "urn:halyard:params:oauth:token-type:ldap",
              .CACert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"};
  platform::Result<STSTokenResult> r = STSToken(p);
  ASSERT_FALSE(r.has_value());
  const std::string& msg = r.error().Message();
  EXPECT_TRUE(platform::Is(r.error(), ErrSTSTokenNotObtained)) << msg;
  EXPECT_TRUE(msg.starts_with(R"(could not obtain an STS token: Post "https://127.0.0.1:15001/sts/v1beta/token": )"
                              R"(failed to obtain an endpoint for deployment kestrel-identity-service/gatehouse: )"
                              R"(Get "https://127.0.0.1:1/api/v1/namespaces/kestrel-identity-service/endpoints/gatehouse": )"))
      << msg;
  EXPECT_EQ(msg.find(bearer), std::string::npos);
  EXPECT_EQ(msg.find(password), std::string::npos);
}

}  // namespace
}  // namespace login::sts
