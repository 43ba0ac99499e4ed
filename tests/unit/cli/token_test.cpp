#include <gtest/gtest.h>

#include <sstream>

#include "cli/commands.h"

namespace cli {
namespace {

// The command through its parser: flag checks and the message shapes kubectl shows.
TEST(TokenCommandTest, FlagErrors) {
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
