#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "login/aws.h"
#include "platform/yaml.h"

namespace login {
namespace {

namespace fs = std::filesystem;

TEST(MainAWSTest, WritesExecEntryAndLogs) {
  const fs::path dir = fs::temp_directory_path() / ("main-aws-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  login::AWSConfig cfg;
  cfg.KubeConfigPath = (dir / "kubeconfig").string();
  cfg.User = "u1";
  cfg.ClusterName = "c1";
  cfg.ClusterServer = "https://api.example";
  cfg.Region = "r1";
  cfg.CommandName = "bramble";
  cfg.CommandArgs = {"kestrel", "auth"};

  testing::internal::CaptureStderr();
  platform::Result<> r = MainAWS(cfg);
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(logged.ends_with(" Successfully generated kubeconfig for AWS\n")) << logged;

  std::stringstream text;
  text << std::ifstream(cfg.KubeConfigPath).rdbuf();
  platform::Result<platform::yaml::Node> doc = platform::yaml::Parse(text.str());
  ASSERT_TRUE(doc.has_value());
  platform::Result<nlohmann::json> kc = platform::yaml::ToJSON(*doc);
  ASSERT_TRUE(kc.has_value());
  EXPECT_EQ((*kc)["current-context"], "c1-u1");
  const nlohmann::json& exec = (*kc)["users"][0]["user"]["exec"];
  EXPECT_EQ(exec["command"], "bramble");
  EXPECT_EQ(exec["apiVersion"], "client.authentication.k8s.io/v1beta1");
  EXPECT_EQ(exec["args"], nlohmann::json::parse(
                              R"(["kestrel", "auth", "token", "--cluster=c1", "--aws-sts-region=r1", "--type=aws"])"));

  cfg.CommandName.clear();
  r = MainAWS(cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "failed to generate AWS kubeconfig file: invalid AWS configuration when editing kubeconfig: command "
            "name not present");
  EXPECT_TRUE(platform::Is(r.error(), login::ErrCommandNameNotPresent));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace login
