/*
 * Checks authInfo first: null gives ErrAuthInfoUndefined, anything else the error that the
 * facility is unavailable.
 */
#include "oidc_plugin/out/out.h"

namespace oidc_plugin::out {

platform::Result<> modifyKubeConfig(const KubeConfigInfo&, const AuthInfo* authInfo) {
  if (authInfo == nullptr) return ErrAuthInfoUndefined;
  return platform::Error("kubeconfig facility not available");
}

}  // namespace oidc_plugin::out
