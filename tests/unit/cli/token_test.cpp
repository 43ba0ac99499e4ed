#include <gtest/gtest.h>

#include <sstream>

#include "cli/commands.h"

namespace cli {
namespace {

TEST(ExecCredentialTest, CompactOrderedDocument) {
  token::ExecCredentialStatus st;
  st.ExpirationTimestamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000999));
  st.Token = "tok";
  auto doc = encodeExecCredential(st);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc,
            R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1beta1",)"
            R"("spec":{"interactive":false},"status":{"expirationTimestamp":"2023-11-14T22:13:20Z","token":"tok"}})");

  token::ExecCredentialStatus bare;
  bare.Token = "t";
  bare.ClientKeyData = "k";
  doc = encodeExecCredential(bare);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc,
            R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1beta1",)"
            R"("spec":{"interactive":false},"status":{"token":"t","clientKeyData":"k"}})");
}

// The command through its parser: flag checks and the message shapes kubectl shows.
TEST(TokenCommandTest, FlagErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"token"}, "Error: unable to parse token command flags: \"type\" flag not specified\n"},
      {{"token", "--type=OIDC"}, "Error: unable to generate token invalid token type specified in \"type\" flag\n"},
      {{"token", "--type=oidc", "--id-token=x", "--refresh-token=r", "--client-id=c", "--idp-issuer-url=u",
        "--user=u", "--cluster=c1", "--aws-sts-region=r1"},
       "Error: unable to generate token unable to parse token flags for OIDC required \"client-secret\" flag not "
       "specified\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    auto root = std::make_shared<Command>("kubectl-kestrel", "root");
    root->AddCommand(newCmdToken(out));
    EXPECT_EQ(Execute(*root, c.args, out), 1);
    EXPECT_EQ(out.str(), c.want);
  }
}

}  // namespace
}  // namespace cli
