#include "oidc_plugin/auth/token/token_source.h"

#include "oidc_plugin/auth/token/oidc_token.h"
#include "platform/format.h"

namespace oidc_plugin::auth::token {

// Wired to the HTTP client once it lands; until then a refresh reports that it cannot run.
platform::Result<> addIDPCertificate(const std::string&) { return {}; }

platform::Result<std::unique_ptr<TokenSource>> createTokenSource(Time, const tokenOIDCConfig& cfg) {
  return platform::Errorf("error creating provider object for issuer %q: %v", cfg.issuerURI,
                          platform::Error("HTTP client not available"));
}

}  // namespace oidc_plugin::auth::token
