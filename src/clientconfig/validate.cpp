/*
 * Runs the cheap tests first, on kind, version and required fields, then walks the configured
 * authentication methods and hands the settings of those with the preferred name to the provider
 * checks. It returns at the first failure, so one call reports one problem. The configuration is
 * only read.
 */
#include "clientconfig/validate.h"

#include "clientconfig/load.h"
#include "clientconfig/validate_provider.h"
#include "platform/base/format.h"

namespace clientconfig {

using platform::Errorf;

platform::Result<> ValidateLatestClientConfig(const clientconfig::v2alpha1::ClientConfig& config) {
  if (config.Kind != "ClientConfig") {
    return Errorf("incorrect 'Kind' field in ClientConfig, got %q want 'ClientConfig'", config.Kind);
  }
  // The match is exact: another version, older or newer, is refused here and not converted.
  const std::string& latest = clientconfig::LatestClientConfigAPIVersion();
  if (config.APIVersion != latest) {
    return Errorf("the APIVersion %s conflicts with the desired ClientConfig version label %s", config.APIVersion,
                  latest);
  }
  const auto& spec = config.Spec;
  if (spec.Name.empty()) return platform::Error("missing 'Spec.Name' field in ClientConfig");
  if (spec.Server.empty()) return platform::Error("missing 'Spec.Server' field in ClientConfig");
  // Only the configuration is looked at, so a method chosen by flag must be written into this
  // field before the call.
  if (spec.PreferredAuthentication.empty()) {
    return platform::Error(
        "missing 'Spec.PreferredAuthentication' field in ClientConfig or the preferred authentication method was "
        "not passed as a command line flag");
  }
  // Stays false both when there is no method list and when no name matches, so the two cases share
  // the error at the end.
  bool found = false;
  if (spec.AuthMethods) {
    for (std::size_t i = 0; i < spec.AuthMethods->size(); ++i) {
      const auto& method = (*spec.AuthMethods)[i];
      // Methods with other names are skipped unchecked, so a broken entry that is not preferred
      // does not block the login. The index in the messages counts from 0 over the whole list: a
      // bad second entry is "method 1".
      if (method.Name != spec.PreferredAuthentication) continue;
      found = true;
      // Every method bearing the preferred name is checked, as the login may use any of them.
      if (method.AWS) {
        if (method.AWS->Region.empty()) {
          return Errorf("auth method %d in ClientConfig was not valid for AWS: %v", i,
                        platform::Error("region is not specified for AWS authentication configuration in the login "
                                        "config"));
        }
      } else if (method.OIDCConfig) {
        if (auto r = clientconfig::ValidateClientConfigOIDC(*method.OIDCConfig); !r) {
          return Errorf("auth method %d in ClientConfig was not valid for OIDC: %v", i, r.error());
        }
      } else if (method.LDAPConfig) {
        if (auto r = clientconfig::ValidateClientConfigLDAP(*method.LDAPConfig); !r) {
          return Errorf("auth method %d in ClientConfig was not valid for LDAP: %v", i, r.error());
        }
      } else if (method.Basic) {
        return Errorf(
            "basic auth is not currently supported : auth method %d in ClientConfig is configured for "
            "basic auth",
            i);
      } else if (!method.AzureAD) {
        // Testing for absence here means the next branch dereferences AzureAD only when it is set.
        return Errorf("no specific protocol is specified in auth method %d in the clientconfig", i);
      } else if (auto r = clientconfig::ValidateClientConfigAzureAD(*method.AzureAD); !r) {
        return Errorf("auth method %d in ClientConfig was not valid for Azure AD: %v", i, r.error());
      }
    }
  }
  if (!found)
    return Errorf("preferred auth method %s was not found in configuration file", spec.PreferredAuthentication);
  return {};
}

}  // namespace clientconfig
