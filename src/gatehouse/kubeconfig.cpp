#include "gatehouse/kubeconfig.h"

#include <optional>
#include <utility>

#include "platform/base/base64.h"
#include "platform/base/format.h"

namespace gatehouse {

using platform::Error;
using platform::Errorf;
using platform::Result;
using platform::kubeconfig::Config;
using platform::yaml::Node;

const Error ErrMissingExecCommand("missing command to execute credential plugin");
const Error ErrMissingInstallHint("missing credential plugin installation hint");

namespace {

constexpr std::string_view kExecAPIVersion = "client.authentication.k8s.io/v1";

}  // namespace

Result<> UserTokenCreds::validate() const {
  if (BearerToken.empty()) return Error("bearer token is not present");
  return {};
}

Result<Config> UserTokenCreds::ModifyKubeConfig() const {
  if (auto valid = validate(); !valid) {
    return Errorf("unable to modify kubeconfig as invalid Gatehouse user credentials found: %w", valid.error());
  }
  auto merged = modifyKubeConfig(*this, Node::Mapping({{"token", Node::Text(BearerToken)}}));
  if (!merged) return Errorf("unable to modify kubeconfig: %w", merged.error());
  return merged;
}

Result<> UserExecCreds::validate() const {
  if (ExecCommand.empty()) return ErrMissingExecCommand;
  if (InstallHint.empty()) return ErrMissingInstallHint;
  return {};
}

Result<Config> UserExecCreds::ModifyKubeConfig() const {
  if (auto valid = validate(); !valid) return Errorf("unable to modify kubeconfig: %w", valid.error());
  // Keys in the order kubectl writes them. The plugin gets no environment and no
  // cluster information: the audience argument is all it needs.
  Node exec = Node::Mapping({{"apiVersion", Node::Text(std::string(kExecAPIVersion))},
                             {"args", Node::Sequence({Node::Text("--audience=" + ClusterName)})},
                             {"command", Node::Text(ExecCommand)},
                             {"installHint", Node::Text(InstallHint)},
                             {"interactiveMode", Node::Text("Never")},
                             {"provideClusterInfo", Node::Bool(false)}});
  auto merged = modifyKubeConfig(*this, Node::Mapping({{"exec", std::move(exec)}}));
  if (!merged) return Errorf("unable to modify kubeconfig: %w", merged.error());
  return merged;
}

Result<Config> modifyKubeConfig(const KubeConfigInfo& info, Node user_body) {
  // Checked before any lock is taken, so that bad data leaves no trace on disk.
  auto ca = platform::base64::StdDecode(info.ClusterCACert);
  if (!ca) return Errorf("certificate for cluster %q is not base64 encoded: %w", info.ClusterName, ca.error());
  const platform::kubeconfig::PathOptions opts = platform::kubeconfig::DefaultPathOptions(info.KubeConfigPath);
  // Held from load to write, so that another writer's change in between is not put
  // back; a merge that is never written needs none and leaves no lock file behind.
  std::optional<platform::kubeconfig::Locks> locks;
  if (!info.SkipConfigWrite) {
    auto acquired = platform::kubeconfig::Locks::Acquire(opts);
    if (!acquired) return Errorf("unable to lock kubeconfig: %w", acquired.error());
    locks = std::move(*acquired);
  }
  auto config = Config::Load(opts);
  if (!config) return Errorf("unable to get starting kubeconfig: %w", config.error());

  config->SetUser(info.User, std::move(user_body));
  Node cluster = Node::Mapping();
  if (!ca->empty()) cluster.Set("certificate-authority-data", Node::Text(platform::base64::StdEncode(*ca)));
  cluster.Set("server", Node::Text(info.ClusterServer));
  config->SetCluster(info.ClusterName, std::move(cluster));
  const std::string context = platform::Sprintf("%s-%s", info.ClusterName, info.User);
  config->SetContext(context,
                     Node::Mapping({{"cluster", Node::Text(info.ClusterName)}, {"user", Node::Text(info.User)}}));
  config->SetCurrentContext(context);

  if (!info.SkipConfigWrite) {
    if (auto written = config->Write(); !written) return written.error();
  }
  return config;
}

}  // namespace gatehouse
