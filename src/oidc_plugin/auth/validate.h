// Checks of the provider settings of one authentication method, run before a login
// uses them. They only report: nothing is trimmed or changed.
#pragma once

#include "crd/clientconfig/v2alpha1/types.h"
#include "platform/error.h"

namespace oidc_plugin::auth {

platform::Result<> ValidateClientConfigOIDC(const crd::clientconfig::v2alpha1::OIDCProviderConfig& config);
platform::Result<> ValidateClientConfigLDAP(const crd::clientconfig::v2alpha1::LDAPProviderConfig& config);
platform::Result<> ValidateClientConfigAzureAD(const crd::clientconfig::v2alpha1::AzureADProviderConfig& config);

}  // namespace oidc_plugin::auth
