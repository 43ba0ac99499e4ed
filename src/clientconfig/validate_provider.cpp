/*
 * Tests the settings of one provider field by field, in a fixed order, and returns an error for
 * the first that fails. The OIDC and LDAP checks look only for empty values, while the Azure AD
 * check also refuses surrounding space and some tenant names. No provider is contacted, so a pass
 * means that the settings are filled in, not that they work.
 */
#include "clientconfig/validate_provider.h"

#include "platform/base/unicode.h"

namespace clientconfig {

platform::Result<> ValidateClientConfigOIDC(const clientconfig::v2alpha1::OIDCProviderConfig& config) {
  if (config.ClientID.empty()) return platform::Error("missing 'ClientID' field in 'OIDCConfig' in ClientConfig");
  if (config.IssuerURI.empty()) return platform::Error("missing 'IssuerURI' field in 'OIDCConfig' in ClientConfig");
  if (config.KubectlRedirectURI.empty()) {
    return platform::Error("missing 'KubectlRedirectURI' field in 'OIDCConfig' in ClientConfig");
  }
  return {};
}

platform::Result<> ValidateClientConfigLDAP(const clientconfig::v2alpha1::LDAPProviderConfig& config) {
  if (config.Host.empty())
    return platform::Error("missing 'Host' field in 'LDAPConfig' of 'AuthMethod' in ClientConfig");
  return {};
}

// Emptiness is tested before spacing, so a missing value and a padded one get different messages.
// The texts leave out the section name because ValidateLatestClientConfig puts the method's index
// and "Azure AD" in front.
platform::Result<> ValidateClientConfigAzureAD(const clientconfig::v2alpha1::AzureADProviderConfig& config) {
  if (config.ClientID.empty()) return platform::Error("missing 'clientID' field");
  if (platform::unicode::HasSurroundingSpace(config.ClientID))
    return platform::Error("leading or trailing whitespaces in 'clientID'");
  if (config.ClientSecret.empty()) return platform::Error("missing 'clientSecret' field");
  if (platform::unicode::HasSurroundingSpace(config.ClientSecret)) {
    return platform::Error("leading or trailing whitespaces in 'clientSecret'");
  }
  if (config.Tenant.empty()) return platform::Error("missing 'tenant' field");
  // Must come before the comparison below, which is exact: " common" would pass it as an ordinary
  // tenant name.
  if (platform::unicode::HasSurroundingSpace(config.Tenant))
    return platform::Error("leading or trailing whitespaces in 'tenant'");
  // The shared sign-in endpoints name no single tenant, so no issuer can be discovered for them.
  if (config.Tenant == "organizations" || config.Tenant == "common" || config.Tenant == "consumers") {
    return platform::Error("unsupported value of 'tenant' field, supported values are <tenant UUID> or <tenant name>");
  }
  if (config.KubectlRedirectURI.empty()) return platform::Error("missing 'kubectlRedirectURI' field");
  return {};
}

}  // namespace clientconfig
