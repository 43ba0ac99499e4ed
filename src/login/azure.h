// Azure AD logins name only a tenant; the issuer their OIDC login needs comes from the
// tenant's discovery document at the Azure AD login service.
#pragma once

#include <string>

#include "platform/base/error.h"

namespace login {

// The public Azure AD login service.
inline constexpr const char* AzureADLoginBaseURL = "https://login.microsoftonline.com";

// The "issuer" of the document at baseURL + "/" + tenant + "/v2.0/.well-known/openid-configuration",
// fetched with the process-wide client.
platform::Result<std::string> AzureADIssuerURI(const std::string& tenant, const std::string& baseURL);

}  // namespace login
