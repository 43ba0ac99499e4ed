/*
 * Runs the token command under a root command and checks the exit status and the printed text of
 * runs that must fail. One test feeds incomplete or wrong flag sets and compares the whole
 * message. The other starts a local HTTPS provider whose discovery answer points to its own token
 * endpoint, lets that endpoint refuse the refresh, and checks the single line that comes out. In
 * both, the command and Execute write to the same string stream, so it holds the complete output
 * in order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "cli/subcommands.h"
#include "platform/base/base64.h"
#include "testkit/http_peer.h"
#include "testkit/pki.h"
#include "testkit/tempdir.h"

namespace cli {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// The command through its parser: flag checks and the message shapes kubectl shows.
TEST(TokenCommandTest, FlagErrors) {
  // The cases also fix the order of the checks. With --type=aws alone both the cluster and the
  // region are missing, and the cluster is the one reported. The type is matched by exact case, so
  // OIDC is refused where oidc goes on to its own flag checks.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"token"}, "Error: unable to parse token command flags: \"type\" flag not specified\n"},
      {{"token", "--type=OIDC"}, "Error: unable to generate token invalid token type specified in \"type\" flag\n"},
      {{"token", "--type=oidc", "--id-token=x", "--refresh-token=r", "--client-id=c", "--idp-issuer-url=u", "--user=u",
        "--cluster=c1", "--aws-sts-region=r1"},
       "Error: unable to generate token unable to parse token flags for OIDC required \"client-secret\" flag not "
       "specified\n"},
      {{"token", "--type=aws"},
       "Error: unable to generate token unable to parse token flags \"cluster\" flag not specified\n"},
      {{"token", "--type=aws", "--aws-sts-region=r1"},
       "Error: unable to generate token unable to parse token flags \"cluster\" flag not specified\n"},
      {{"token", "--type=aws", "--cluster=c1"},
       "Error: unable to generate token unable to parse token flags \"aws-sts-region\" flag not specified\n"},
  };
  // Each case gets its own stream and root, since the comparison is exact and text left from an
  // earlier case would break it.
  for (const auto& c : cases) {
    std::ostringstream out;
    auto root = std::make_shared<Command>("kubectl-kestrel", "root");
    root->AddCommand(NewCmdToken(out));
    EXPECT_EQ(Execute(*root, c.args, out), 1);
    EXPECT_EQ(out.str(), c.want);
  }
}

// A provider's error answer reaches the person as one bounded line, however many
// lines and bytes it had.
TEST(TokenCommandTest, ProviderErrorBodyIsOneBoundedLine) {
  testkit::TestPKI pki;
  // Mixes \n and \r\n with indentation, and is about four times longer than the 1024 bytes allowed
  // for the whole line below.
  const std::string body =
      "{\n  \"error\": \"invalid_grant\",\r\n  \"detail\": \"" + std::string(4000, 'x') + "\"\n}\n";
  testkit::HttpPeer idp(pki, [&](httplib::Server& s) {
    // The handlers are registered while idp is still being constructed, so its URL is not at hand;
    // the base is built from the port the request came in on.
    s.Get("/.well-known/openid-configuration", [&](const httplib::Request& req, httplib::Response& r) {
      const std::string base = "https://127.0.0.1:" + std::to_string(req.local_port);
      r.set_content(R"({"issuer":")" + base + R"(","token_endpoint":")" + base + R"(/token"})", "application/json");
    });
    s.Post("/token", [&](const httplib::Request&, httplib::Response& r) {
      r.status = 400;
      r.set_content(body, "application/json");
    });
  });
  testkit::TempDir dir;
  const std::string kubeconfig = dir.Write("config", "apiVersion: v1\nkind: Config\n");
  std::ostringstream out;
  auto root = std::make_shared<Command>("kubectl-kestrel", "root");
  root->AddCommand(NewCmdToken(out));
  // An ID token that expired long ago, so that the run refreshes.
  const std::vector<std::string> args = {
      "token",
      "--type=oidc",
      "--id-token=eyJhbGciOiJub25lIn0.eyJleHAiOjF9.x",
      "--refresh-token=r",
      "--client-id=c",
      "--client-secret=s",
      "--idp-issuer-url=" + idp.URL(),
      "--idp-certificate-authority-data=" + platform::base64::StdEncode(pki.ca_pem()),
      "--kubeconfig-path=" + kubeconfig,
      "--user=u"};
  EXPECT_EQ(Execute(*root, args, out), 1);
  const std::string line = out.str();
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  // Each line break together with its indentation shrinks to one space: a comma, \r\n and two
  // spaces become a comma and one space.
  EXPECT_THAT(line, HasSubstr("400 Bad Request; response: { \"error\": \"invalid_grant\", \"detail\": \"xxx"));
  // The 3 is the first digit of the count of bytes left out: roughly 4000 less the part shown,
  // which stays under 1024.
  EXPECT_THAT(line, HasSubstr("xxx... [3"));
  EXPECT_THAT(line, EndsWith(" more bytes not shown]; log in again: kubectl kestrel login\n"));
  EXPECT_LT(line.size(), 1024u);
}

}  // namespace
}  // namespace cli
