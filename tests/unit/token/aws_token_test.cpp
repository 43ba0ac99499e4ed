/*
 * Checks how a cluster token is built from AWS settings, and how credentials are chosen from
 * profile files, without touching the network. The fixture clears the process environment and
 * supplies a temporary home, and each test adds just the settings it needs. Most tests call
 * AWSExecCredentialStatus, which reads that environment, and then inspect the token or the exact
 * error text. The profile test instead calls ResolveCredentials with a session whose variables
 * come from a map, so each case has its own settings.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "platform/base/base64.h"
#include "platform/net/url.h"
#include "testkit/env.h"
#include "testkit/matchers.h"
#include "testkit/tempdir.h"
#include "token/aws_credentials.h"
#include "token/aws_token.h"

namespace token {
namespace {

using platform::Result;
using testkit::FailsWithMessage;
using testkit::Succeeds;

// Every test starts from an environment without AWS settings and a home of its own,
// so nothing of the machine's own AWS setup (or its metadata service) is used.
class AWSTokenTest : public ::testing::Test {
 protected:
  // The order matters: the metadata switch itself starts with AWS_, so clearing after setting it
  // would remove it again.
  void SetUp() override { env_.UnsetAllStartingWith("AWS_").Set("AWS_EC2_METADATA_DISABLED", "true"); }

  // Members are destroyed in reverse order, so env_ restores the variables while the home
  // directory still exists.
  testkit::TempHome home_;
  testkit::ScopedEnv env_;
};

TEST_F(AWSTokenTest, TokenIsAPresignedCallerIdentityURL) {
  env_.Set("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE").Set("AWS_SECRET_ACCESS_KEY", "secret");
  const auto before = std::chrono::system_clock::now();
  Result<ExecCredentialStatus> st = AWSExecCredentialStatus("c1", "eu-west-1");
  ASSERT_THAT(st, Succeeds());
  // This has to be an ASSERT, because the substr below relies on the prefix being there; 11 is the
  // length of "k8s-aws-v1.".
  ASSERT_TRUE(st->Token.starts_with("k8s-aws-v1."));
  const std::string body = st->Token.substr(11);
  // The body is URL-safe base64 without padding, so none of these three characters may occur in
  // it.
  EXPECT_EQ(body.find_first_of("=+/"), std::string::npos);
  Result<std::string> raw = platform::base64::RawURLDecode(body);
  ASSERT_TRUE(raw.has_value());
  Result<platform::url::URL> u = platform::url::Parse(*raw);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "sts.eu-west-1.amazonaws.com");
  const platform::url::Values q = u->Query();
  EXPECT_EQ(q.Get("Action"), "GetCallerIdentity");
  EXPECT_EQ(q.Get("Version"), "2011-06-15");
  EXPECT_EQ(q.Get("X-Amz-Expires"), "0");
  EXPECT_EQ(q.Get("X-Amz-SignedHeaders"), "host;x-k8s-aws-id");
  // Only a key pair was set, with no session token, so the URL must not carry the parameter for
  // one.
  EXPECT_FALSE(q.Has("X-Amz-Security-Token"));
  EXPECT_FALSE(q.Has("x-k8s-aws-id"));  // a signed header, never a query parameter

  ASSERT_TRUE(st->ExpirationTimestamp.has_value());
  const auto after = std::chrono::system_clock::now();
  // The expiry is checked against a window, since the exact moment of signing is unknown: 14
  // minutes after some instant between before and after.
  EXPECT_GE(*st->ExpirationTimestamp, before + std::chrono::minutes(14));
  EXPECT_LE(*st->ExpirationTimestamp, after + std::chrono::minutes(14));

  // A second later: signed afresh, at a new time.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The signing time in a presigned URL has whole-second resolution. The 1100 ms pause guarantees
  // a different second, whereas two calls within one second could yield the same token.
  Result<ExecCredentialStatus> again = AWSExecCredentialStatus("c1", "eu-west-1");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->Token, st->Token);
  EXPECT_GE(*again->ExpirationTimestamp - *st->ExpirationTimestamp, std::chrono::seconds(1));
}

TEST_F(AWSTokenTest, SessionErrors) {
  env_.Set("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE").Set("AWS_SECRET_ACCESS_KEY", "secret");
  // The loop variable is a std::string, not a const char*, because the expected message below is
  // joined with +. The cases cover an empty name, a dot, a slash, a leading hyphen and a space.
  for (const std::string region : {"", "a.b", "x/y", "-east", "us east"}) {
    EXPECT_THAT(AWSExecCredentialStatus("c1", region),
                FailsWithMessage("unable to create a session: invalid region name \"" + region + "\""))
        << region;
  }
  // Set only after the loop, so that the region cases run without it; here the region is valid and
  // the endpoint alone is at fault.
  env_.Set("AWS_ENDPOINT_URL_STS", "not a url");
  EXPECT_THAT(AWSExecCredentialStatus("c1", "us-east-1"),
              FailsWithMessage("unable to create a session: invalid STS endpoint \"not a url\""));
}

// Profile resolution on files alone; the network sources are exercised against
// botocore in the integration tests.
TEST_F(AWSTokenTest, ProfileResolution) {
  // Sections in the config file are headed "profile NAME", while the credentials file below uses
  // the bare name. The profile mfa finds its source_profile keys in that other file, so both files
  // have to be read together.
  home_.Write("config",
              "[profile self]\n"
              "role_arn = arn:aws:iam::1:role/x\n"
              "[profile mfa]\n"
              "role_arn = arn:aws:iam::1:role/x\nsource_profile = keys\nmfa_serial = arn:aws:iam::1:mfa/me\n"
              "[profile both]\n"
              "role_arn = arn:aws:iam::1:role/x\nsource_profile = keys\ncredential_source = Environment\n"
              "[profile nosource]\n"
              "role_arn = arn:aws:iam::1:role/x\n"
              "[profile odd]\n"
              "role_arn = arn:aws:iam::1:role/x\ncredential_source = Elsewhere\n"
              "[profile halfkeys]\n"
              "aws_access_key_id = AKIDHALF\n"
              "[profile missingsrc]\n"
              "role_arn = arn:aws:iam::1:role/x\nsource_profile = ghost\n");
  home_.Write("credentials", "[keys]\naws_access_key_id = AKIDKEYS\naws_secret_access_key = k\n");
  struct Case {
    std::string profile;
    std::string want;  // error text, or "=AKID" for a success with that key
  } cases[] = {
      {"keys", "=AKIDKEYS"},
      {"mfa",
       "assume role (profile mfa): profile mfa needs an MFA token code (mfa_serial), which a token run "
       "cannot ask for"},
      {"both", "assume role (profile both): profile both has both source_profile and credential_source"},
      {"nosource",
       "assume role (profile nosource): profile nosource has role_arn but neither source_profile nor "
       "credential_source"},
      {"odd", "assume role (profile odd): unsupported credential_source \"Elsewhere\""},
      {"halfkeys", "config file: partial credentials: aws_secret_access_key is missing"},
      {"missingsrc", "assume role (profile missingsrc): source profile ghost of profile missingsrc could not be found"},
  };
  for (const auto& c : cases) {
    // The config path starts with "~", so the cases defined in that file hold only if it is
    // expanded from the home directory given in this map. The credentials path is already
    // absolute.
    std::map<std::string, std::string> env{
        {"HOME", home_.path().string()}, {"USERPROFILE", home_.path().string()},
        {"AWS_CONFIG_FILE", "~/config"}, {"AWS_SHARED_CREDENTIALS_FILE", home_.Path("credentials")},
        {"AWS_PROFILE", c.profile},      {"AWS_EC2_METADATA_DISABLED", "true"}};
    // Lookups go to the map and not to the process environment, and an absent name gives nullopt.
    // The lambda holds env by reference, so the map must outlive the session; both last for one
    // pass of the loop.
    AWSSession session{"us-east-1", [&](const std::string& n) -> std::optional<std::string> {
                         auto it = env.find(n);
                         if (it == env.end()) return std::nullopt;
                         return it->second;
                       }};
    // Called directly, so the expected texts lack the "unable to presign STS request: " prefix
    // that MalformedFileIsAnErrorNotASkip sees through AWSExecCredentialStatus.
    Result<platform::sigv4::Credentials> got = ResolveCredentials(session);
    // The leading "=" selects the success branch and is cut off before comparing: "=AKIDKEYS"
    // expects the key AKIDKEYS.
    if (c.want.starts_with("=")) {
      ASSERT_THAT(got, Succeeds()) << c.profile;
      EXPECT_EQ(got->AccessKeyID, c.want.substr(1));
    } else {
      EXPECT_THAT(got, FailsWithMessage(c.want)) << c.profile;
    }
  }
}

TEST_F(AWSTokenTest, MalformedFileIsAnErrorNotASkip) {
  const std::string config = home_.Write("config", "aws_access_key_id = outside\n");
  env_.Set("AWS_CONFIG_FILE", config);
  EXPECT_THAT(AWSExecCredentialStatus("c1", "us-east-1"),
              FailsWithMessage("unable to presign STS request: unable to parse " + config +
                               ": line 1: key outside of any section"));
}

}  // namespace
}  // namespace token
