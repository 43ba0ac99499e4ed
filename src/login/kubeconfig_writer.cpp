/*
 * Turns login results into kubeconfig entries and writes them under a lock. KubeConfigEdit::Open
 * locks the files and loads them, Apply changes the loaded configuration, and Write stores it.
 * modifyKubeConfig runs the three in that order for callers that need a single change.
 */
#include "login/kubeconfig_entries.h"
#include "platform/base/base64.h"
#include "platform/base/format.h"

namespace login {

namespace {

using platform::yaml::Node;

Node TextList(const std::vector<std::string>& items) {
  std::vector<Node> nodes;
  nodes.reserve(items.size());
  for (const auto& s : items) nodes.push_back(Node::Text(s));
  return Node::Sequence(std::move(nodes));
}

// Keys in the order kubectl writes them, so our entries look like its own.
Node UserBody(const AuthInfo& info) {
  // Only the parts that are set get a key, so an AuthInfo with nothing in it gives an empty
  // mapping.
  Node body = Node::Mapping();
  if (info.authProvider) {
    Node config = Node::Mapping();
    for (const auto& [k, v] : info.authProvider->Config) config.Set(k, Node::Text(v));
    body.Set("auth-provider",
             Node::Mapping({{"config", std::move(config)}, {"name", Node::Text(info.authProvider->Name)}}));
  }
  if (info.exec) {
    body.Set("exec", Node::Mapping({{"apiVersion", Node::Text(info.exec->APIVersion)},
                                    {"args", TextList(info.exec->Args)},
                                    {"command", Node::Text(info.exec->Command)}}));
  }
  if (!info.Token.empty()) body.Set("token", Node::Text(info.Token));
  return body;
}

}  // namespace

platform::Result<KubeConfigEdit> KubeConfigEdit::Open(const std::string& path, std::chrono::milliseconds lock_wait) {
  const platform::kubeconfig::PathOptions opts = platform::kubeconfig::DefaultPathOptions(path);
  // Held from load to write: a writer that loaded before another wrote would
  // otherwise put back the entries the other one had just changed.
  auto locks = platform::kubeconfig::Locks::Acquire(opts, lock_wait);
  if (!locks) return platform::Errorf("unable to modify config: %v", locks.error());
  auto cfg = platform::kubeconfig::Config::Load(opts);
  if (!cfg) return platform::Errorf("unable to get starting configuration: %v", cfg.error());
  // The locks move into the edit and live as long as it does, so a caller must keep the edit until
  // Write has returned.
  return KubeConfigEdit(std::move(*locks), std::move(*cfg));
}

void KubeConfigEdit::Apply(const KubeConfigInfo& info, const AuthInfo& auth) {
  config_.SetUser(info.User, UserBody(auth));
  // A refresh of credentials stops here and leaves the cluster, the context and the user's current
  // context alone.
  if (info.UpdateAuthInfoOnly) return;
  // Cluster "prod" with user "alice" gives the context "prod-alice", which also becomes the
  // current one.
  const std::string context = platform::Sprintf("%s-%s", info.ClusterName, info.User);
  Node cluster = Node::Mapping();
  if (!info.ClusterCACert.empty()) {
    // The record holds PEM bytes, while kubeconfig expects base64 in this field.
    cluster.Set("certificate-authority-data", Node::Text(platform::base64::StdEncode(info.ClusterCACert)));
  }
  cluster.Set("server", Node::Text(info.ClusterServer));
  config_.SetCluster(info.ClusterName, std::move(cluster));
  config_.SetContext(context,
                     Node::Mapping({{"cluster", Node::Text(info.ClusterName)}, {"user", Node::Text(info.User)}}));
  config_.SetCurrentContext(context);
}

platform::Result<> modifyKubeConfig(const KubeConfigInfo& info, const AuthInfo* authInfo) {
  // Checked before Open, so a missing entry takes no lock and reads no file.
  if (authInfo == nullptr) return ErrAuthInfoUndefined;
  auto edit = KubeConfigEdit::Open(info.KubeConfigPath);
  if (!edit) return edit.error();
  edit->Apply(info, *authInfo);
  if (auto w = edit->Write(); !w) return platform::Errorf("unable to modify config: %v", w.error());
  return {};
}

}  // namespace login
