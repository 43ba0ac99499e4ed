// The one editor of kubeconfig entries: every writer of this program (the direct logins,
// the refresh of `token`, logout, the centralized login) says what an entry holds in
// the records below and applies it through a KubeConfigEdit, so all entries are written
// alike: keys in the order kubectl writes them, the cluster's CA as base64, the context
// "<cluster>-<user>" made current.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/kubeconfig/kubeconfig.h"
#include "platform/yaml/yaml.h"

namespace platform::kubeconfig {

// Where the entries go and what the cluster entry holds.
struct KubeConfigInfo {
  std::string KubeConfigPath;  // empty: the standard search
  std::string User;
  std::string ClusterName;
  std::string ClusterServer;
  std::string ClusterCACert;  // PEM bytes; empty: none written
  // The user entry alone: no cluster, no context, the current context as it was.
  bool UpdateAuthInfoOnly = false;
};

// A kubeconfig user entry, limited to the forms this program writes.
struct AuthInfo {
  struct ExecConfig {
    std::string APIVersion;
    std::string Command;
    std::vector<std::string> Args;
    // Written only when set.
    std::string InstallHint;
    std::string InteractiveMode;
    std::optional<bool> ProvideClusterInfo;
  };
  struct AuthProviderConfig {
    std::string Name;
    std::vector<std::pair<std::string, std::string>> Config;  // written in this order
  };
  std::string Token;
  std::optional<ExecConfig> Exec;
  std::optional<AuthProviderConfig> AuthProvider;
};

// The body kubectl reads under a user entry's "user" key.
yaml::Node UserBody(const AuthInfo& auth);

// A kubeconfig held for change: the files of the search are read under Locks that the
// edit holds until it is destroyed, so that a writer never puts back entries another one
// changed in between.
class KubeConfigEdit {
 public:
  // `locks` must be of the same options; the caller words the failures of both steps.
  static Result<KubeConfigEdit> Load(const PathOptions& opts, Locks locks);
  // A merge in memory alone: no lock file is made, and Write refuses.
  static Result<KubeConfigEdit> LoadUnlocked(const PathOptions& opts);

  const Config& config() const { return config_; }
  // The merged view, for callers that hand it on.
  Config TakeConfig() && { return std::move(config_); }

  // The user entry, and unless UpdateAuthInfoOnly the cluster, the context and the
  // current context.
  void Apply(const KubeConfigInfo& info, const AuthInfo& auth);
  // Another body for an existing user entry.
  void SetUser(const std::string& name, yaml::Node body) { config_.SetUser(name, std::move(body)); }
  Result<> Write() const;

 private:
  KubeConfigEdit(std::optional<Locks> locks, Config config) : locks_(std::move(locks)), config_(std::move(config)) {}
  std::optional<Locks> locks_;
  Config config_;
};

}  // namespace platform::kubeconfig
