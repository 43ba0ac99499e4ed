// The signatures themselves are checked against botocore by the integration tests;
// these cover the request forms around them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/crypto/sigv4.h"
#include "testkit/matchers.h"

namespace platform::sigv4 {
namespace {

using testkit::Succeeds;

const Credentials kCreds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
// 2015-08-30 12:36:00 UTC, which the tests below expect as 20150830T123600Z and, in the credential
// scope, as 20150830.
const auto kWhen =
    std::chrono::sys_days{std::chrono::year{2015} / 8 / 30} + std::chrono::hours(12) + std::chrono::minutes(36);

TEST(SigV4Test, UriEncode) {
  // Escaping works on bytes, so é, two bytes in UTF-8, becomes %C3%A9, and a space becomes %20
  // rather than a plus sign.
  EXPECT_EQ(UriEncode("aZ09-_.~ /+=&é"), "aZ09-_.~%20%2F%2B%3D%26%C3%A9");
  // With true a slash stays as it is, which keeps a path's segments apart.
  EXPECT_EQ(UriEncode("/a b/c", true), "/a%20b/c");
}

TEST(SigV4Test, PresignedURLCarriesSortedSignatureParameters) {
  Request r;
  r.host = "sts.eu-west-1.amazonaws.com";
  // Version comes before Action here and after it in the URL below, so the test would notice if
  // the sorting were lost.
  r.query = {{"Version", "2011-06-15"}, {"Action", "GetCallerIdentity"}};
  r.headers = {{"x-k8s-aws-id", "c1"}};
  Credentials with_token = kCreds;
  with_token.SessionToken = "tok/+=";
  Result<std::string> url = Presign(r, with_token, {"eu-west-1", "sts"}, kWhen, std::chrono::seconds(0));
  ASSERT_THAT(url, Succeeds());
  const std::string want_prefix =
      "https://sts.eu-west-1.amazonaws.com/?Action=GetCallerIdentity&Version=2011-06-15"
      "&X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIDEXAMPLE%2F20150830%2Feu-west-1%2Fsts%2Faws4_request"
      "&X-Amz-Date=20150830T123600Z&X-Amz-Expires=0&X-Amz-Security-Token=tok%2F%2B%3D"
      "&X-Amz-SignedHeaders=host%3Bx-k8s-aws-id&X-Amz-Signature=";
  ASSERT_EQ(url->substr(0, want_prefix.size()), want_prefix);
  // The signature is an HMAC-SHA256 in hex, 64 digits; its value is not compared here, just its
  // length.
  EXPECT_EQ(url->size(), want_prefix.size() + 64);
}

TEST(SigV4Test, DefaultPortIsNotSignedOtherPortsAre) {
  auto sign = [](std::string scheme, std::string host) {
    Request r;
    r.scheme = std::move(scheme);
    r.host = std::move(host);
    Result<std::string> url = Presign(r, kCreds, {"us-east-1", "sts"}, kWhen, std::chrono::seconds(0));
    EXPECT_TRUE(url.has_value());
    // The signature is the last parameter and hex has no equals sign, so what follows the last one
    // is the signature alone.
    return url->substr(url->rfind('=') + 1);
  };
  EXPECT_EQ(sign("https", "h.example:443"), sign("https", "h.example"));
  EXPECT_EQ(sign("http", "h.example:80"), sign("http", "h.example"));
  EXPECT_NE(sign("https", "h.example:8443"), sign("https", "h.example"));
  // A port is a default only together with its scheme: 443 goes unsigned with https but is signed
  // with http.
  EXPECT_NE(sign("http", "h.example:443"), sign("http", "h.example"));
}

TEST(SigV4Test, HeaderSigningAddsDateTokenAndAuthorization) {
  Request r;
  r.method = "POST";
  r.host = "sts.us-east-1.amazonaws.com";
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  r.body = "Action=AssumeRole";
  Credentials with_token = kCreds;
  with_token.SessionToken = "tok";
  Result<Fields> added = Sign(r, with_token, {"us-east-1", "sts"}, kWhen);
  ASSERT_TRUE(added.has_value());
  // The result holds just the fields to add, checked by position: date, token, then the
  // authorization value. The Content-Type given above is signed but not returned.
  ASSERT_EQ(added->size(), 3u);
  EXPECT_EQ((*added)[0], (std::pair<std::string, std::string>{"X-Amz-Date", "20150830T123600Z"}));
  EXPECT_EQ((*added)[1], (std::pair<std::string, std::string>{"X-Amz-Security-Token", "tok"}));
  EXPECT_TRUE(
      (*added)[2].second.starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/sts/aws4_request, "
                                     "SignedHeaders=content-type;host;x-amz-date;x-amz-security-token, Signature="))
      << (*added)[2].second;
}

TEST(SigV4Test, RefusesIncompleteCredentials) {
  Request r;
  r.host = "h";
  // First the key id is missing, then the secret; either gap is enough for both ways of signing to
  // fail.
  for (const Credentials& c : {Credentials{"", "s", ""}, Credentials{"a", "", ""}}) {
    EXPECT_FALSE(Presign(r, c, {"r", "s"}, kWhen, std::chrono::seconds(0)).has_value());
    EXPECT_FALSE(Sign(r, c, {"r", "s"}, kWhen).has_value());
  }
}

}  // namespace
}  // namespace platform::sigv4
