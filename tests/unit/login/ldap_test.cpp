/*
 * Follows an LDAP login from credentials to kubeconfig: the config is packed into a base64 JSON
 * bearer token, a function passed in exchanges that for an access token, and the access token is
 * written to the file. Lambdas stand in for the exchange, so no server is needed and the
 * parameters it receives can be inspected. The failure cases stop the login at different steps and
 * check the error that comes out.
 */
#include "login/ldap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "entries/kubeconfig_entries.h"
#include "platform/base/base64.h"
#include "platform/base/format.h"
#include "testkit/matchers.h"
#include "testkit/tempdir.h"
#include "testkit/yaml_file.h"

namespace login {
namespace {

TEST(SecondsToHrsMinSecsTest, Table) {
  struct Case {
    std::int32_t in;
    const char* want;
  } cases[] = {
      {0, ""},
      {59, "59 sec(s)"},
      {120, "2 min(s)"},
      {3600, "1 hr(s)"},
      {43200, "12 hr(s)"},
      {3661, "1 hr(s) 1 min(s) 1 sec(s)"},
      {3601, "1 hr(s) 1 sec(s)"},
      {-61, "-1 min(s) -1 sec(s)"},
  };
  // Hours are taken out first, then minutes, and the rest is seconds: 3661 is 3600 + 60 + 1. Zero
  // therefore leaves no parts at all and gives an empty string.
  for (const auto& c : cases) EXPECT_EQ(SecondsToHrsMinSecs(c.in), c.want) << c.in;
}

namespace fs = std::filesystem;
using sts::STSParams;
using sts::STSTokenResult;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::StartsWith;
using testkit::FailsWith;
using testkit::FailsWithMessage;
using testkit::Succeeds;

// A record complete enough to build a token, from which tests take away or change one field. The
// password holds characters that the JSON must escape. KubeConfig is left for the fixture to fill
// in.
LDAPConfig Record() {
  LDAPConfig c;
  c.ClusterName = "c1";
  c.ClusterServer = "https://api.c1.example:6443";
  c.User = "c1-kestrel-default-user";
  c.LDAPUserName = "alice";
  c.LDAPPassword = "s3cret<&>\"pw";
  c.Audience = "https://api.c1.example:6443";
  c.LDAPHost = "ldaps://ldap.example:636";
  c.ClusterCACert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  return c;
}

// A helper that returns a value cannot use ASSERT, so a bad token is reported here and an empty
// string is returned, which then fails the caller's comparison too.
std::string Decode(const std::string& token) {
  platform::Result<std::string> raw = platform::base64::StdDecode(token);
  EXPECT_TRUE(raw.has_value()) << token;
  return raw.value_or("");
}

TEST(CreateLDAPBearerTokenTest, CompactJSONInOrderWithEscapes) {
  platform::Result<std::string> token = detail::CreateLDAPBearerToken(Record());
  ASSERT_THAT(token, Succeeds());
  EXPECT_EQ(Decode(*token),
            R"({"user":"alice","password":"s3cret\u003c\u0026\u003e\"pw","ldaphost":"ldaps://ldap.example:636",)"
            R"("audience":"https://api.c1.example:6443"})");
  // Standard alphabet with padding: a length that needs it must carry it.
  LDAPConfig c = Record();
  c.LDAPPassword = "p?>";  // bytes that map to '+' or '/' in the standard alphabet
  token = detail::CreateLDAPBearerToken(c);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->size() % 4, 0u);
  EXPECT_EQ(Decode(*token), R"({"user":"alice","password":"p?\u003e","ldaphost":"ldaps://ldap.example:636",)"
                            R"("audience":"https://api.c1.example:6443"})");
}

TEST(CreateLDAPBearerTokenTest, EveryFieldIsRequired) {
  std::string LDAPConfig::*fields[] = {&LDAPConfig::LDAPUserName, &LDAPConfig::LDAPPassword, &LDAPConfig::Audience,
                                       &LDAPConfig::LDAPHost};
  // One field is emptied per pass while the others stay valid, which shows that each is required
  // by itself. The message is the same for all four and does not say which is missing.
  for (auto field : fields) {
    LDAPConfig c = Record();
    c.*field = "";
    EXPECT_THAT(detail::CreateLDAPBearerToken(c),
                FailsWithMessage("username, password, audience, and host must be specified to create ldap bearer "
                                 "token"));
  }
}

TEST(CreateLDAPBearerTokenTest, InvalidUTF8FailsWithoutShowingThePassword) {
  LDAPConfig c = Record();
  // The bytes 0xFF and 0xFE cannot occur in UTF-8, so the JSON library refuses to serialize the
  // string.
  c.LDAPPassword = "pw\xff\xfe";
  platform::Result<std::string> token = detail::CreateLDAPBearerToken(c);
  ASSERT_THAT(token, FailsWithMessage(StartsWith("unable to marshal bearer token into JSON: ")));
  EXPECT_EQ(token.error().Message().find("pw"), std::string::npos);
  // The JSON library's own error text quotes the offending byte in hex, which would give away part
  // of the password, so that detail must not be passed on.
  EXPECT_EQ(token.error().Message().find("0xFF"), std::string::npos);
}

class MainLDAPTest : public testing::Test {
 protected:
  // The path lies in the fixture's fresh directory, where no kubeconfig exists until a login
  // writes one. Tests can therefore take the file's absence as proof that nothing was written.
  LDAPConfig RecordHere() {
    LDAPConfig c = Record();
    c.KubeConfig = dir_.Path("kubeconfig");
    return c;
  }

  testkit::TempDir dir_;
};

TEST_F(MainLDAPTest, ExchangesTheBearerTokenAndWritesTheAccessToken) {
  const LDAPConfig cfg = RecordHere();
  // Empty until the exchange runs, which tells a login that never called it from one that passed
  // empty parameters.
  std::optional<STSParams> seen;
  auto exchange = [&](const STSParams& p) -> platform::Result<STSTokenResult> {
    seen = p;
    return STSTokenResult{"access-token-1", 3600};
  };
  testing::internal::CaptureStderr();
  platform::Result<> r = detail::MainLDAPWithSTSFunc(cfg, exchange);
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_THAT(r, Succeeds());

  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->Audience, cfg.Audience);
  // Building the token again gives the same string, because it depends on nothing but the config.
  EXPECT_EQ(seen->SubjectToken, detail::CreateLDAPBearerToken(cfg).value());
  EXPECT_EQ(seen->SubjectTokenType, "urn:halyard:params:oauth:token-type:ldap");
  EXPECT_EQ(seen->CACert, cfg.ClusterCACert);

  EXPECT_TRUE(
      logged.ends_with(" LDAP login successful.\nRe-login after the token in the kubeconfig expires in 1 hr(s).\n"))
      << logged;
  const nlohmann::json kc = testkit::ReadYAMLAsJSON(dir_.Path("kubeconfig"));
  // Cluster and user are joined by a hyphen. The user name itself begins with the cluster name,
  // hence "c1" twice.
  EXPECT_EQ(kc["current-context"], "c1-c1-kestrel-default-user");
  EXPECT_EQ(kc["users"][0]["name"], "c1-kestrel-default-user");
  // The whole user object is compared, so any further credential beside the token would fail the
  // test.
  EXPECT_EQ(kc["users"][0]["user"], nlohmann::json({{"token", "access-token-1"}}));
  EXPECT_EQ(kc["clusters"][0]["cluster"]["server"], "https://api.c1.example:6443");
  EXPECT_EQ(kc["contexts"][0]["context"]["user"], "c1-kestrel-default-user");
}

TEST_F(MainLDAPTest, ZeroLifetimeLeavesTheTimeOut) {
  testing::internal::CaptureStderr();
  platform::Result<> r =
      detail::MainLDAPWithSTSFunc(RecordHere(), [](const STSParams&) -> platform::Result<STSTokenResult> {
        // A lifetime of zero is not an error. Its wording is the empty string, so the login
        // succeeds and the sentence ends in "expires in ." with no time.
        return STSTokenResult{"t", 0};
      });
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_THAT(r, Succeeds());
  EXPECT_TRUE(logged.ends_with(" LDAP login successful.\nRe-login after the token in the kubeconfig expires in .\n"))
      << logged;
}

TEST_F(MainLDAPTest, FailuresWriteNothing) {
  const platform::Error sentinel("could not obtain an STS token");
  bool called = false;
  auto failing = [&](const STSParams&) -> platform::Result<STSTokenResult> {
    called = true;
    // Wrapping with %w keeps the sentinel recognizable to FailsWith. The message check shows that
    // the login returns the exchange's error without a prefix of its own.
    return platform::Errorf("%w: %v", sentinel, platform::Error("bad credentials"));
  };
  EXPECT_THAT(detail::MainLDAPWithSTSFunc(RecordHere(), failing),
              AllOf(FailsWith(sentinel), FailsWithMessage("could not obtain an STS token: bad credentials")));
  EXPECT_FALSE(fs::exists(dir_.Path("kubeconfig")));

  // No password: refused before any exchange.
  called = false;
  LDAPConfig c = RecordHere();
  c.LDAPPassword.clear();
  EXPECT_THAT(detail::MainLDAPWithSTSFunc(c, failing),
              FailsWithMessage("unable to create bearer token: username, password, audience, and host must be "
                               "specified to create ldap bearer token"));
  // The first case left the flag true, so it had to be reset before this login for the check to
  // mean anything.
  EXPECT_FALSE(called);
  EXPECT_FALSE(fs::exists(dir_.Path("kubeconfig")));

  // An empty access token is refused by the writer.
  EXPECT_THAT(detail::MainLDAPWithSTSFunc(RecordHere(),
                                          [](const STSParams&) -> platform::Result<STSTokenResult> {
                                            // The exchange itself succeeds here, so the error
                                            // carries the prefix of the kubeconfig step, not that
                                            // of building the bearer token.
                                            return STSTokenResult{"", 60};
                                          }),
              FailsWithMessage(AllOf(StartsWith("failed to generate LDAP kubeconfig file: "),
                                     EndsWith("bearer token not present"))));
}

}  // namespace
}  // namespace login
