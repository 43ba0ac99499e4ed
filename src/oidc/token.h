// The OAuth 2.0 token record that the provider's token endpoint answers with, as the
// login, the refresh of `token` and the kubeconfig entries hand it on.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/base/timefmt.h"

namespace oidc {

// An OAuth 2.0 token response as a record: the standard fields, and every field of
// the response (among them "id_token") in `raw`.
struct Token {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  platform::Time Expiry = platform::kZeroTime;  // the zero time: unknown
  nlohmann::json raw = nlohmann::json::object();

  // A response field by name; null when absent.
  const nlohmann::json& Extra(const std::string& key) const;
};

}  // namespace oidc
