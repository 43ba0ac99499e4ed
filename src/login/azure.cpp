/*
 * Finds the issuer URI of an Azure AD tenant by fetching its OIDC discovery document and reading
 * one field from it. The steps run in a straight line (build the address, fetch, check status,
 * parse, check shape), and the first that fails returns an error of its own.
 */
#include "login/azure.h"

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/net/http.h"
#include "platform/net/url.h"
#include "platform/yaml/json.h"

namespace login {

using platform::Errorf;
using platform::Result;

Result<std::string> AzureADIssuerURI(const std::string& tenant, const std::string& baseURL) {
  const std::string discovery =
      platform::Sprintf("%s/%s/v2.0/%s", baseURL, tenant, std::string(".well-known/openid-configuration"));
  // The parsed value goes unused; parsing here gives a malformed address its own error before a
  // request is made.
  if (auto u = platform::url::Parse(discovery); !u) {
    return Errorf("failed to create request to discovery path of Azure AD: %v", u.error());
  }
  auto resp = platform::http::DefaultClient().Get(discovery);
  if (!resp) {
    // The client reads the body with the response; a failure there is a failed read of
    // a document that did arrive.
    if (platform::Is(resp.error(), platform::http::ErrReadingBody())) {
      return Errorf("unable to read discovery document of Azure AD: %v", resp.error());
    }
    return Errorf("failed to get discovery document: %v", resp.error());
  }
  if (resp->status_code != 200) {
    return Errorf("received an unexpected %d status while fetching discovery document of Azure AD", resp->status_code);
  }
  Result<nlohmann::json> parsed = platform::ParseJSON(resp->body);
  if (!parsed) return Errorf("failed to unmarshall response of discovery URI of Azure AD: %v", parsed.error());
  const nlohmann::json& doc = *parsed;
  // find() on a JSON array or bare string just returns end(), so without this check such a body
  // would be reported as a missing issuer.
  if (!doc.is_object()) {
    return Errorf("failed to unmarshall response of discovery URI of Azure AD: %v",
                  platform::Error("document is not a JSON object"));
  }
  auto issuer = doc.find("issuer");
  if (issuer == doc.end()) return platform::Error("could not find issuer URI in discovery document of Azure AD");
  // get<std::string>() throws on another JSON type; checking first keeps the failure a Result.
  if (!issuer->is_string()) {
    return Errorf("failed to parse issuer URI of Azure AD: got a %T value, want a string",
                  platform::TypeName{platform::JSONTypeName(*issuer)});
  }
  return issuer->get<std::string>();
}

}  // namespace login
