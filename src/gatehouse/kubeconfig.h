// The kubeconfig entries a centralized login leaves behind: the cluster, a user entry
// that holds either a bearer token from the Gatehouse service or an exec entry that
// runs a credential plugin, and a context joining them, made current. They are written
// through the platform's kubeconfig editor, so each entry lands in the file of the
// search that already holds it and everything else in those files stays as it was.
#pragma once

#include <string>

#include "platform/base/error.h"
#include "platform/kubeconfig/edit.h"
#include "platform/kubeconfig/kubeconfig.h"

namespace gatehouse {

// The checks of exec credentials; the client gives the same values back.
extern const platform::Error ErrMissingExecCommand;  // "missing command to execute credential plugin"
extern const platform::Error ErrMissingInstallHint;  // "missing credential plugin installation hint"

// Credentials that know how to enter themselves into the kubeconfig, at the place and
// with the cluster their KubeConfigInfo names (the cluster's name is also the audience
// the token was issued for).
class UserCreds : public platform::kubeconfig::KubeConfigInfo {
 public:
  virtual ~UserCreds() = default;
  // The merged kubeconfig, written back unless SkipConfigWrite; a failure writes nothing
  // unless it happened while writing.
  virtual platform::Result<platform::kubeconfig::Config> ModifyKubeConfig() const = 0;

  // Merge in memory only: nothing on disk is touched, not even a lock file.
  bool SkipConfigWrite = false;
};

// A static bearer token.
struct UserTokenCreds : UserCreds {
  std::string BearerToken;

  platform::Result<platform::kubeconfig::Config> ModifyKubeConfig() const override;
  platform::Result<> validate() const;
};

// An exec entry that runs `ExecCommand --audience=<cluster>` for every request.
struct UserExecCreds : UserCreds {
  std::string ExecCommand;
  std::string InstallHint;

  platform::Result<platform::kubeconfig::Config> ModifyKubeConfig() const override;
  platform::Result<> validate() const;
};

namespace detail {

// The internal step both kinds share, declared here for its tests: the user entry under
// creds.User, then the cluster, the context "<cluster>-<user>" and the current context.
platform::Result<platform::kubeconfig::Config> ModifyKubeConfig(const UserCreds& creds,
                                                                const platform::kubeconfig::AuthInfo& auth);

}  // namespace detail

}  // namespace gatehouse
