/*
 * Supplies the v2alpha1 apiVersion text and the lookup of a config's first OIDC method.
 */
#include "clientconfig/v2alpha1.h"

namespace clientconfig::v2alpha1 {

// The text is built on the first call and kept for the whole run, so the returned reference stays
// valid.
const std::string& APIVersion() {
  static const std::string text = meta::APIVersionOf(ClientConfigGroup, Version);
  return text;
}

// Returns a copy, so changing it leaves the config untouched. Callers can detect "none found" by
// an absent OIDCConfig in the result.
AuthMethod ClientConfig::GetFirstOIDCAuthMethod() const {
  if (Spec.AuthMethods) {
    for (const AuthMethod& method : *Spec.AuthMethods) {
      if (method.OIDCConfig) return method;
    }
  }
  return AuthMethod{};
}

}  // namespace clientconfig::v2alpha1
