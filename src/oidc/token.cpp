/*
 * Looks up token response fields; its static null keeps absent-field references valid.
 */
#include "oidc/token.h"

namespace oidc {

const nlohmann::json& Token::Extra(const std::string& key) const {
  static const nlohmann::json kNull;
  if (!raw.is_object()) return kNull;
  auto it = raw.find(key);
  return it == raw.end() ? kNull : *it;
}

}  // namespace oidc
