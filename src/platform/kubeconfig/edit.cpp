/*
 * Turns login records into YAML nodes and puts them into a loaded kubeconfig. The order is Load,
 * Apply or SetUser, then Write: changes stay in memory until Write passes them to the files. An
 * edit from LoadUnlocked carries no locks, and that absence is what makes Write refuse.
 */
#include "platform/kubeconfig/edit.h"

#include "platform/base/base64.h"
#include "platform/base/format.h"

namespace platform::kubeconfig {

namespace {

using yaml::Node;

Node TextList(const std::vector<std::string>& items) {
  std::vector<Node> nodes;
  nodes.reserve(items.size());
  for (const auto& s : items) nodes.push_back(Node::Text(s));
  return Node::Sequence(std::move(nodes));
}

}  // namespace

// Keys in the order kubectl writes them, so our entries look like its own.
Node UserBody(const AuthInfo& auth) {
  Node body = Node::Mapping();
  if (auth.AuthProvider) {
    Node config = Node::Mapping();
    for (const auto& [k, v] : auth.AuthProvider->Config) config.Set(k, Node::Text(v));
    body.Set("auth-provider",
             Node::Mapping({{"config", std::move(config)}, {"name", Node::Text(auth.AuthProvider->Name)}}));
  }
  if (auth.Exec) {
    const AuthInfo::ExecConfig& e = *auth.Exec;
    Node exec = Node::Mapping(
        {{"apiVersion", Node::Text(e.APIVersion)}, {"args", TextList(e.Args)}, {"command", Node::Text(e.Command)}});
    if (!e.InstallHint.empty()) exec.Set("installHint", Node::Text(e.InstallHint));
    if (!e.InteractiveMode.empty()) exec.Set("interactiveMode", Node::Text(e.InteractiveMode));
    // The optional tells an explicit false, which is written, from an unset value, which leaves
    // the key out.
    if (e.ProvideClusterInfo) exec.Set("provideClusterInfo", Node::Bool(*e.ProvideClusterInfo));
    body.Set("exec", std::move(exec));
  }
  if (!auth.Token.empty()) body.Set("token", Node::Text(auth.Token));
  return body;
}

// The caller has taken the locks already, so the files are read under them and stay locked through
// a later Write.
Result<KubeConfigEdit> KubeConfigEdit::Load(const PathOptions& opts, Locks locks) {
  auto cfg = Config::Load(opts);
  if (!cfg) return cfg.error();
  return KubeConfigEdit(std::move(locks), std::move(*cfg));
}

Result<KubeConfigEdit> KubeConfigEdit::LoadUnlocked(const PathOptions& opts) {
  auto cfg = Config::Load(opts);
  if (!cfg) return cfg.error();
  return KubeConfigEdit(std::nullopt, std::move(*cfg));
}

void KubeConfigEdit::Apply(const KubeConfigInfo& info, const AuthInfo& auth) {
  // The whole body is replaced: keys of an earlier body that UserBody does not produce are
  // dropped.
  config_.SetUser(info.User, UserBody(auth));
  if (info.UpdateAuthInfoOnly) return;
  // Built from nothing, so an empty ClusterCACert also removes the CA data of an earlier entry.
  Node cluster = Node::Mapping();
  if (!info.ClusterCACert.empty()) {
    cluster.Set("certificate-authority-data", Node::Text(base64::StdEncode(info.ClusterCACert)));
  }
  cluster.Set("server", Node::Text(info.ClusterServer));
  config_.SetCluster(info.ClusterName, std::move(cluster));
  // Cluster "prod" and user "dev" give "prod-dev". The same pair gives the same name on every
  // login, so its context is updated and not added again.
  const std::string context = Sprintf("%s-%s", info.ClusterName, info.User);
  config_.SetContext(context,
                     Node::Mapping({{"cluster", Node::Text(info.ClusterName)}, {"user", Node::Text(info.User)}}));
  config_.SetCurrentContext(context);
}

Result<> KubeConfigEdit::Write() const {
  // Writing without the locks would put back what another writer just changed.
  if (!locks_) return Error("the kubeconfig was read for a merge in memory and is not written");
  return config_.Write();
}

}  // namespace platform::kubeconfig
