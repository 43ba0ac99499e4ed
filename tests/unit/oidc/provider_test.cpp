// The provider's token endpoint as the login and the refresh meet it, against a real
// HTTP server.
#include "oidc/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/format.h"
#include "testkit/env.h"
#include "testkit/forward_proxy.h"
#include "testkit/http_peer.h"
#include "testkit/matchers.h"
#include "testkit/pki.h"

namespace oidc {
namespace {

using ::testing::Not;
using ::testing::StartsWith;
using testkit::FailsWithMessage;
using testkit::HttpPeer;
using testkit::Succeeds;

TEST(CodeExchange, BasicFirstThenFormFieldsAndACapOnTheAnswer) {
  std::vector<std::string> seen;  // "basic|form" of each request, with its body
  std::string answer;
  HttpPeer idp([&](httplib::Server& s) {
    s.Post("/token", [&](const httplib::Request& req, httplib::Response& r) {
      const bool basic = req.has_header("Authorization");
      seen.push_back((basic ? "basic " : "form ") + req.body);
      if (basic) {
        r.status = 401;
        r.set_content(R"({"error":"invalid_client"})", "application/json");
        return;
      }
      r.set_content(answer, "application/json");
    });
  });
  Provider p{"", "", idp.URL() + "/token", "", "", {}, ""};
  answer = R"({"access_token":"at","refresh_token":"rt","expires_in":60,"id_token":"x.y.z"})";
  auto tok = ExchangeCode(p, "c id", "s&s", "the code", "http://localhost:8000/cb");
  ASSERT_THAT(tok, Succeeds());
  EXPECT_EQ(tok->AccessToken, "at");
  EXPECT_EQ(tok->RefreshToken, "rt");
  EXPECT_EQ(tok->Extra("id_token"), "x.y.z");
  EXPECT_FALSE(platform::IsZero(tok->Expiry));
  const std::string fields =
      "code=the+code&grant_type=authorization_code&redirect_uri=http%3A%2F%2Flocalhost%3A8000%2Fcb";
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "basic " + fields);
  EXPECT_EQ(seen[1], "form client_id=c+id&client_secret=s%26s&" + fields);

  seen.clear();
  answer = R"({"access_token":")" + std::string(2 << 20, 'a') + R"("})";
  EXPECT_THAT(ExchangeCode(p, "c", "", "code", "http://localhost:8000/cb"), Not(Succeeds()));
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1],
            "form client_id=c&code=code&grant_type=authorization_code&redirect_uri=http%3A%2F%2Flocalhost%3A8000%2Fcb");
  answer = R"({"token_type":"Bearer"})";
  EXPECT_THAT(ExchangeCode(p, "c", "", "code", "http://localhost:8000/cb"),
              FailsWithMessage(StartsWith("server response missing access_token (token endpoint ")));
}

TEST(DeviceAuthorization, AnAnswerItCannotUseNamesTheEndpointButNeverTheDeviceCode) {
  struct Case {
    std::string type, body, message;
  };
  const std::vector<Case> cases = {
      {"application/x-www-form-urlencoded", "device_code=SECRET-DC&user_code=WDJB-MJHT&verification_uri=x",
       "cannot parse the device authorization answer of %s (60 bytes, application/x-www-form-urlencoded)"},
      {"application/json", R"(["SECRET-DC"])",
       "cannot parse the device authorization answer of %s (13 bytes, application/json)"},
      {"application/json", R"({"device_code":"SECRET-DC","verification_uri":"https://idp/device"})",
       "the device authorization answer of %s has no user_code"},
  };
  const Case* now = nullptr;
  HttpPeer idp([&](httplib::Server& s) {
    s.Post("/device", [&](const httplib::Request&, httplib::Response& r) { r.set_content(now->body, now->type); });
  });
  Provider p;
  p.DeviceAuthURL = idp.URL() + "/device";
  for (const Case& c : cases) {
    now = &c;
    auto device = StartDeviceAuthorization(p, "kubectl", "", "openid", "");
    EXPECT_THAT(device, FailsWithMessage(platform::Sprintf(c.message, p.DeviceAuthURL))) << c.body;
  }
}

// Every endpoint that receives a secret or hands back keys, at a host of the network
// over https and over plain http, and at a loopback host over plain http. A proxy
// that knows the made-up host on both ports carries whatever is sent there, so a
// request that should have been refused would reach the provider.
TEST(Endpoints, PlainHttpIsRefusedBeforeAnythingIsSentUnlessTheHostIsLoopback) {
  std::mutex mu;
  std::vector<std::string> hits;  // the paths the provider was asked for
  auto routes = [&](httplib::Server& s) {
    auto answer = [&](std::string body) {
      return [&, body](const httplib::Request& req, httplib::Response& r) {
        std::lock_guard lock(mu);
        hits.push_back(req.path);
        r.set_content(body, "application/json");
      };
    };
    s.Post("/token", answer(R"({"access_token":"at","id_token":"x.y.z"})"));
    s.Post("/device", answer(R"({"device_code":"dc","user_code":"UC","verification_uri":"https://idp/activate"})"));
    s.Post("/revoke", answer("{}"));
    s.Get("/keys", answer(R"({"keys":[]})"));
  };
  testkit::TestPKI pki("DNS:idp.invalid.test");
  HttpPeer tls(pki, routes);
  HttpPeer plain(routes);
  testkit::ForwardProxy proxy({{"idp.invalid.test:443", tls.port()}, {"idp.invalid.test:80", plain.port()}});
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  testkit::ScopedEnv env({{"HTTPS_PROXY", proxy_url},
                          {"HTTP_PROXY", proxy_url},
                          {"https_proxy", std::nullopt},
                          {"http_proxy", std::nullopt},
                          {"NO_PROXY", "127.0.0.1,localhost"},
                          {"no_proxy", std::nullopt}});
  ASSERT_THAT(platform::http::TrustPEM(pki.ca_pem(), "test IDP"), Succeeds());

  auto outcome = [](const auto& result) -> platform::Result<> {
    if (!result) return result.error();
    return {};
  };
  struct Endpoint {
    std::string name, path;
    std::function<platform::Result<>(const std::string& url)> use;
  };
  const std::vector<Endpoint> endpoints = {
      {"token_endpoint", "/token",
       [&](const std::string& url) {
         platform::url::Values grant;
         grant.Set("grant_type", "refresh_token");
         grant.Set("refresh_token", "rt");
         return outcome(ExchangeToken(url, "cid", "csecret", grant));
       }},
      {"token_endpoint", "/token",
       [&](const std::string& url) {
         Provider p;
         p.TokenURL = url;
         DeviceAuthorization device;
         device.DeviceCode = "dc";
         return outcome(PollDeviceToken(p, "cid", "csecret", device));
       }},
      {"device_authorization_endpoint", "/device",
       [&](const std::string& url) {
         Provider p;
         p.DeviceAuthURL = url;
         return outcome(StartDeviceAuthorization(p, "cid", "csecret", "openid", "n"));
       }},
      {"revocation_endpoint", "/revoke",
       [&](const std::string& url) {
         Provider p;
         p.RevocationURL = url;
         return RevokeToken(p, "cid", "csecret", "rt", "refresh_token");
       }},
      // An empty key set verifies nothing: what counts is whether it was fetched.
      {"jwks_uri", "/keys",
       [&](const std::string& url) {
         Provider p;
         p.JWKSURL = url;
         return outcome(IDTokenVerifier(p, "cid").Verify("x.y.z"));
       }},
  };
  const std::pair<std::string, bool> bases[] = {
      {"https://idp.invalid.test", true}, {"http://idp.invalid.test", false}, {plain.URL(), true}};
  for (const Endpoint& e : endpoints) {
    for (const auto& [base, allowed] : bases) {
      const std::string url = base + e.path;
      SCOPED_TRACE(e.name + " at " + url);
      {
        std::lock_guard lock(mu);
        hits.clear();
      }
      auto used = e.use(url);
      std::lock_guard lock(mu);
      if (allowed) {
        EXPECT_THAT(hits, testing::Contains(e.path));
        if (e.name != "jwks_uri") {
          EXPECT_THAT(used, Succeeds());
        }
      } else {
        EXPECT_THAT(used, FailsWithMessage("the provider's " + e.name + " " + url +
                                           " is not https: refused (plain http is taken for a loopback host only)"));
        EXPECT_THAT(hits, testing::IsEmpty());
      }
    }
  }
  for (const std::string& request : proxy.Requests()) EXPECT_EQ(request, "CONNECT idp.invalid.test:443");
}

// The address the person is told to open, with or without the code in it: https, or
// plain http on this machine; anything else refuses the device authorization.
TEST(DeviceAuthorization, TheAddressToVisitMustBeHttpsOrLoopback) {
  std::string answer;
  HttpPeer idp([&](httplib::Server& s) {
    s.Post("/device",
           [&](const httplib::Request&, httplib::Response& r) { r.set_content(answer, "application/json"); });
  });
  Provider p;
  p.DeviceAuthURL = idp.URL() + "/device";
  struct Case {
    std::string key, uri;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"verification_uri", "https://idp.example/device", true},
      {"verification_uri", "http://127.0.0.1:8080/device", true},
      {"verification_uri", "javascript:alert(1)", false},
      {"verification_uri", "http://evil.example/", false},
      {"verification_uri", "data:text/html,<script>alert(1)</script>", false},
      {"verification_uri_complete", "https://idp.example/device?user_code=UC", true},
      {"verification_uri_complete", "javascript:alert(1)", false},
      {"verification_uri_complete", "http://evil.example/?user_code=UC", false},
  };
  for (const Case& c : cases) {
    nlohmann::json doc = {{"device_code", "dc"}, {"user_code", "UC"}, {"verification_uri", "https://idp.example/d"}};
    doc[c.key] = c.uri;
    answer = doc.dump();
    auto device = StartDeviceAuthorization(p, "kubectl", "", "openid", "");
    if (c.accepted) {
      ASSERT_THAT(device, Succeeds()) << c.uri;
      EXPECT_EQ(c.key == "verification_uri" ? device->VerificationURI : device->VerificationURIComplete, c.uri);
    } else {
      EXPECT_THAT(device, FailsWithMessage("the device authorization answer of " + p.DeviceAuthURL + " names a " +
                                           c.key + " that is not https: " + c.uri));
    }
  }
}

}  // namespace
}  // namespace oidc
