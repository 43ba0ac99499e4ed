// The kubeconfig entries a centralized login leaves behind: the cluster, a user entry
// that holds either a bearer token from the Gatehouse service or an exec entry that
// runs a credential plugin, and a context joining them, made current. The kubeconfig
// is read, changed and written through the platform's kubeconfig facility, so each
// entry lands in the file of the search that already holds it and everything else in
// those files stays as it was.
#pragma once

#include <string>

#include "platform/base/error.h"
#include "platform/kubeconfig/kubeconfig.h"
#include "platform/yaml/yaml.h"

namespace gatehouse {

// The checks of exec credentials; the client gives the same values back.
extern const platform::Error ErrMissingExecCommand;  // "missing command to execute credential plugin"
extern const platform::Error ErrMissingInstallHint;  // "missing credential plugin installation hint"

// Where the entries go and what the cluster entry holds.
struct KubeConfigInfo {
  std::string KubeConfigPath;  // empty: KUBECONFIG's files, else ~/.kube/config
  std::string User;
  std::string ClusterName;  // also the audience the token was issued for
  std::string ClusterServer;
  std::string ClusterCACert;  // base64 of PEM, padded; may be empty
  // Merge in memory only: nothing on disk is touched, not even a lock file.
  bool SkipConfigWrite = false;
};

// Credentials that know how to enter themselves into the kubeconfig.
class UserCreds {
 public:
  virtual ~UserCreds() = default;
  // The merged kubeconfig, written back unless SkipConfigWrite; a failure writes nothing
  // unless it happened while writing.
  virtual platform::Result<platform::kubeconfig::Config> ModifyKubeConfig() const = 0;
};

// A static bearer token.
struct UserTokenCreds : KubeConfigInfo, UserCreds {
  std::string BearerToken;

  platform::Result<platform::kubeconfig::Config> ModifyKubeConfig() const override;
  platform::Result<> validate() const;
};

// An exec entry that runs `ExecCommand --audience=<cluster>` for every request.
struct UserExecCreds : KubeConfigInfo, UserCreds {
  std::string ExecCommand;
  std::string InstallHint;

  platform::Result<platform::kubeconfig::Config> ModifyKubeConfig() const override;
  platform::Result<> validate() const;
};

// The internal step both kinds share, declared here for its tests: the user entry's
// body under info.User, then the cluster, the context "<cluster>-<user>" and the current
// context.
platform::Result<platform::kubeconfig::Config> modifyKubeConfig(const KubeConfigInfo& info,
                                                                platform::yaml::Node user_body);

}  // namespace gatehouse
