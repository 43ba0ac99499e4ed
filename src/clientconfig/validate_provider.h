// Checks of the provider settings of one authentication method, run before a login
// uses them. They only report: nothing is trimmed or changed.
#pragma once

#include "clientconfig/v2alpha1.h"
#include "platform/base/error.h"

namespace clientconfig {

platform::Result<> ValidateClientConfigOIDC(const clientconfig::v2alpha1::OIDCProviderConfig& config);
platform::Result<> ValidateClientConfigLDAP(const clientconfig::v2alpha1::LDAPProviderConfig& config);
platform::Result<> ValidateClientConfigAzureAD(const clientconfig::v2alpha1::AzureADProviderConfig& config);

}  // namespace clientconfig
