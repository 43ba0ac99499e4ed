// The provider's token endpoint as the login and the refresh meet it, against a real
// HTTP server.
#include "oidc/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/format.h"
#include "testkit/http_peer.h"
#include "testkit/matchers.h"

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

}  // namespace
}  // namespace oidc
