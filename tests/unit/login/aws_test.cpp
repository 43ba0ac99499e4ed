/*
 * Runs the AWS login against a kubeconfig path in a temporary directory, then checks its stderr
 * message and the YAML file it wrote, read back as JSON. The same config without a command name
 * then pins the error and its wrapped text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "login/aws.h"
#include "testkit/matchers.h"
#include "testkit/tempdir.h"
#include "testkit/yaml_file.h"

namespace login {
namespace {

using ::testing::AllOf;
using testkit::FailsWith;
using testkit::FailsWithMessage;
using testkit::Succeeds;

TEST(MainAWSTest, WritesExecEntryAndLogs) {
  testkit::TempDir dir;
  entries::AWSConfig cfg;
  cfg.KubeConfigPath = dir.Path("kubeconfig");
  cfg.User = "u1";
  cfg.ClusterName = "c1";
  cfg.ClusterServer = "https://api.example";
  cfg.Region = "r1";
  cfg.CommandName = "bramble";
  cfg.CommandArgs = {"kestrel", "auth"};

  // The capture is ended before the first assertion, so a failed login cannot leave stderr
  // redirected.
  testing::internal::CaptureStderr();
  platform::Result<> r = MainAWS(cfg);
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_THAT(r, Succeeds());
  EXPECT_TRUE(logged.ends_with(" Successfully generated kubeconfig for AWS\n")) << logged;

  nlohmann::json kc = testkit::ReadYAMLAsJSON(cfg.KubeConfigPath);
  EXPECT_EQ(kc["current-context"], "c1-u1");
  const nlohmann::json& exec = kc["users"][0]["user"]["exec"];
  EXPECT_EQ(exec["command"], "bramble");
  EXPECT_EQ(exec["apiVersion"], "client.authentication.k8s.io/v1beta1");
  // The config's own arguments come first; the token subcommand and the flags built from cluster
  // and region follow them.
  EXPECT_EQ(exec["args"], nlohmann::json::parse(
                              R"(["kestrel", "auth", "token", "--cluster=c1", "--aws-sts-region=r1", "--type=aws"])"));

  cfg.CommandName.clear();
  EXPECT_THAT(MainAWS(cfg), AllOf(FailsWith(entries::ErrCommandNameNotPresent),
                                  FailsWithMessage("failed to generate AWS kubeconfig file: invalid AWS configuration "
                                                   "when editing kubeconfig: command name not present")));
}

}  // namespace
}  // namespace login
