// The browser login's POSIX side: a browser that is a shell script, and the login's
// listening socket found among the process's descriptors (/proc).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "login/oidc.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"
#include "testkit/matchers.h"
#include "testkit/tempdir.h"

namespace login {
namespace {

using ::testing::StartsWith;
using testkit::FailsWithMessage;
using testkit::HttpPeer;

// A discovery document that names plain-http endpoints on a host of the network ends
// every way of logging in before the person is sent anywhere: no browser is opened,
// no address or code is shown, the device authorization endpoint is not asked.
TEST(MainOIDC, PlainHttpEndpointsEndTheLoginBeforeThePersonIsSentAnywhere) {
  std::string issuer, token_url, jwks_url;
  std::vector<std::string> asked;  // paths other than discovery
  HttpPeer idp([&](httplib::Server& s) {
    s.Get("/.well-known/openid-configuration", [&](const httplib::Request&, httplib::Response& r) {
      r.set_content(nlohmann::json{{"issuer", issuer},
                                   {"authorization_endpoint", issuer + "/auth"},
                                   {"token_endpoint", token_url},
                                   {"jwks_uri", jwks_url},
                                   {"device_authorization_endpoint", issuer + "/device"}}
                        .dump(),
                    "application/json");
    });
    s.Post("/device", [&](const httplib::Request& req, httplib::Response& r) {
      asked.push_back(req.path);
      r.set_content(R"({"device_code":"dc","user_code":"UC","verification_uri":"https://idp/d","expires_in":1})",
                    "application/json");
    });
  });
  issuer = idp.URL();
  // A browser that notes what it was sent to, then ends the login with a callback it
  // cannot win, so that a login that got this far fails instead of waiting.
  testkit::TempDir dir;
  const std::string opened = dir.Path("opened");
  const std::string browser = dir.Write(
      "browser", "#!/bin/sh\necho \"$1\" >>" + opened + "\ncurl -s \"${1%/login}/cb?state=wrong&code=c\" >/dev/null\n");
  ASSERT_EQ(::chmod(browser.c_str(), 0755), 0);
  testkit::ScopedEnv env("BROWSER", browser);
  // A port that was free a moment ago: only a login that got as far as listening needs it.
  int free_port = 0;
  const testkit::Socket probe = testkit::ListenLoopback(free_port);
  ASSERT_NE(probe, testkit::kNoSocket);
  testkit::CloseSocket(probe);
  const std::string redirect = "http://127.0.0.1:" + std::to_string(free_port) + "/cb";

  const std::string refused_token = "the provider's token_endpoint http://idp.invalid.test/token is not https";
  const std::string refused_keys = "the provider's jwks_uri http://idp.invalid.test/keys is not https";
  struct Case {
    std::string way;
    GrantType grant;
    std::string token, keys, refused;
  };
  const std::vector<Case> cases = {
      {"browser", GrantType::kAuthCode, "http://idp.invalid.test/token", "/keys", refused_token},
      {"browser", GrantType::kAuthCode, "/token", "http://idp.invalid.test/keys", refused_keys},
      {"pasted address", GrantType::kAuthCodeKeyboard, "http://idp.invalid.test/token", "/keys", refused_token},
      {"device code", GrantType::kDeviceCode, "http://idp.invalid.test/token", "/keys", refused_token},
      {"device code", GrantType::kDeviceCode, "/token", "http://idp.invalid.test/keys", refused_keys},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.way + ": " + c.refused);
    token_url = c.token.starts_with("/") ? issuer + c.token : c.token;
    jwks_url = c.keys.starts_with("/") ? issuer + c.keys : c.keys;
    OIDCConfig cfg;
    cfg.ClientID = "cid";
    cfg.ClientSecret = "csecret";
    cfg.IssuerURL = issuer;
    cfg.KubectlRedirectURI = redirect;
    cfg.Grant = c.grant;
    cfg.DryRun = true;
    std::ostringstream out;
    std::istringstream in;
    EXPECT_THAT(MainOIDC(cfg, Terminal{&out, &in}),
                FailsWithMessage("failed to set up OIDC credential exchange handlers: " + c.refused +
                                 ": refused (plain http is taken for a loopback host only)"));
    EXPECT_EQ(out.str(), "");
    EXPECT_FALSE(std::filesystem::exists(opened)) << testkit::ReadFile(opened);
    EXPECT_THAT(asked, testing::IsEmpty());
  }
}

// The port a listening socket of this process is bound to, or -1 for any other descriptor.
int ListeningPort(int fd) {
  int listening = 0;
  socklen_t optlen = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || listening == 0) return -1;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return -1;
}

TEST(MainOIDC, AServerThatStopsAcceptingEndsTheLoginWithItsError) {
  std::string issuer;
  testkit::HttpPeer idp([&](httplib::Server& s) {
    s.Get("/.well-known/openid-configuration", [&](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"({"issuer":")" + issuer + R"(","authorization_endpoint":")" + issuer +
                        R"(/auth","token_endpoint":")" + issuer + R"(/token","jwks_uri":")" + issuer + R"(/keys"})",
                    "application/json");
    });
  });
  issuer = idp.URL();
  // No browser: the login goes on waiting for a callback that never comes.
  testkit::ScopedEnv no_browser("PATH", "/nonexistent");

  // Once the login's server listens, a listening socket it holds is shut down, after
  // which accepting on it fails for good (EINVAL) as it would on a broken system.
  bool broke = false;
  std::thread breaker([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!broke && std::chrono::steady_clock::now() < deadline) {
      for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        const int port = ListeningPort(fd);
        if (port > 0 && port != idp.port()) {
          ::shutdown(fd, SHUT_RDWR);
          broke = true;
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  OIDCConfig cfg;
  cfg.ClientID = "cid";
  cfg.IssuerURL = issuer;
  cfg.KubectlRedirectURI = "http://127.0.0.1:0/cb";
  cfg.Grant = GrantType::kAuthCode;  // the browser way, opener or not
  cfg.DryRun = true;
  auto r = MainOIDC(cfg);
  breaker.join();
  ASSERT_TRUE(broke);
  EXPECT_THAT(r, FailsWithMessage(std::string("error during OIDC server serve() : accept: ") + std::strerror(EINVAL)));
}

}  // namespace
}  // namespace login
