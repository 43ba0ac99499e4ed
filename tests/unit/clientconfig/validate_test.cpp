#include "clientconfig/validate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "clientconfig/validate_provider.h"
#include "testkit/matchers.h"

namespace clientconfig {
namespace {

using testkit::FailsWithMessage;
using testkit::Succeeds;

namespace v2 = clientconfig::v2alpha1;

v2::AuthMethod OIDC(const std::string& name) {
  v2::AuthMethod m;
  m.Name = name;
  m.OIDCConfig.emplace();
  m.OIDCConfig->ClientID = "id";
  m.OIDCConfig->IssuerURI = "https://issuer";
  m.OIDCConfig->KubectlRedirectURI = "http://localhost:8000/callback";
  return m;
}

v2::AuthMethod LDAP(const std::string& name, const std::string& host) {
  v2::AuthMethod m;
  m.Name = name;
  m.LDAPConfig.emplace().Host = host;
  return m;
}

v2::AuthMethod Azure(const std::string& name) {
  v2::AuthMethod m;
  m.Name = name;
  m.AzureAD = v2::AzureADProviderConfig{"client", "secret", "contoso", "http://localhost:8000/callback", "", ""};
  return m;
}

v2::ClientConfig Valid() {
  v2::ClientConfig cc;
  cc.Kind = "ClientConfig";
  cc.APIVersion = "authentication.kestrel.dev/v2alpha1";
  cc.Spec.Name = "c1";
  cc.Spec.Server = "https://c1";
  cc.Spec.PreferredAuthentication = "a";
  cc.Spec.AuthMethods = {OIDC("a"), LDAP("b", "")};
  return cc;
}

TEST(ValidateLatestClientConfig, RulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(v2::ClientConfig&)> change;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"valid, the broken method is not preferred", [](v2::ClientConfig&) {}, ""},
      {"kind in lower case", [](v2::ClientConfig& c) { c.Kind = "clientconfig"; },
       "incorrect 'Kind' field in ClientConfig, got \"clientconfig\" want 'ClientConfig'"},
      {"kind quoted with escapes", [](v2::ClientConfig& c) { c.Kind = "a\"b\n"; },
       "incorrect 'Kind' field in ClientConfig, got \"a\\\"b\\n\" want 'ClientConfig'"},
      {"older apiVersion", [](v2::ClientConfig& c) { c.APIVersion = "authentication.kestrel.dev/v1alpha1"; },
       "the APIVersion authentication.kestrel.dev/v1alpha1 conflicts with the desired ClientConfig version label "
       "authentication.kestrel.dev/v2alpha1"},
      {"no name, no server", [](v2::ClientConfig& c) { c.Spec.Name = c.Spec.Server = ""; },
       "missing 'Spec.Name' field in ClientConfig"},
      {"no server", [](v2::ClientConfig& c) { c.Spec.Server = ""; }, "missing 'Spec.Server' field in ClientConfig"},
      {"no preferred method", [](v2::ClientConfig& c) { c.Spec.PreferredAuthentication = ""; },
       "missing 'Spec.PreferredAuthentication' field in ClientConfig or the preferred authentication method was not "
       "passed as a command line flag"},
      {"preferred LDAP without host", [](v2::ClientConfig& c) { c.Spec.PreferredAuthentication = "b"; },
       "auth method 1 in ClientConfig was not valid for LDAP: missing 'Host' field in 'LDAPConfig' of 'AuthMethod' "
       "in ClientConfig"},
      {"preferred name not present", [](v2::ClientConfig& c) { c.Spec.PreferredAuthentication = "zzz"; },
       "preferred auth method zzz was not found in configuration file"},
      {"no methods at all", [](v2::ClientConfig& c) { c.Spec.AuthMethods.reset(); },
       "preferred auth method a was not found in configuration file"},
      {"every method with the name is checked",
       [](v2::ClientConfig& c) {
         c.Spec.AuthMethods = {OIDC("a"), LDAP("a", "")};
       },
       "auth method 1 in ClientConfig was not valid for LDAP: missing 'Host' field in 'LDAPConfig' of 'AuthMethod' "
       "in ClientConfig"},
      {"OIDC without redirect URI",
       [](v2::ClientConfig& c) { (*c.Spec.AuthMethods)[0].OIDCConfig->KubectlRedirectURI = ""; },
       "auth method 0 in ClientConfig was not valid for OIDC: missing 'KubectlRedirectURI' field in 'OIDCConfig' in "
       "ClientConfig"},
      {"OIDC without client ID and issuer",
       [](v2::ClientConfig& c) {
         (*c.Spec.AuthMethods)[0].OIDCConfig->ClientID = "";
         (*c.Spec.AuthMethods)[0].OIDCConfig->IssuerURI = "";
       },
       "auth method 0 in ClientConfig was not valid for OIDC: missing 'ClientID' field in 'OIDCConfig' in "
       "ClientConfig"},
      {"AWS wins over OIDC in the same method",
       [](v2::ClientConfig& c) {
         auto& m = (*c.Spec.AuthMethods)[0];
         m.AWS = v2::AWSConfig{""};
         m.OIDCConfig->ClientID = "";
       },
       "auth method 0 in ClientConfig was not valid for AWS: region is not specified for AWS authentication "
       "configuration in the login config"},
      {"AWS with region skips the broken OIDC provider",
       [](v2::ClientConfig& c) {
         auto& m = (*c.Spec.AuthMethods)[0];
         m.AWS = v2::AWSConfig{"eu-west-1"};
         m.OIDCConfig->ClientID = "";
       },
       ""},
      {"basic auth",
       [](v2::ClientConfig& c) {
         auto& m = (*c.Spec.AuthMethods)[0];
         m.OIDCConfig.reset();
         m.Basic = v2::BasicAuthConfig{true};
       },
       "basic auth is not currently supported : auth method 0 in ClientConfig is configured for basic auth"},
      {"only carried providers",
       [](v2::ClientConfig& c) {
         auto& m = (*c.Spec.AuthMethods)[0];
         m.OIDCConfig.reset();
         m.HalyardConfig = v2::HalyardProviderConfig{};
         m.SamlConfig = v2::SAMLProviderConfig{};
       },
       "no specific protocol is specified in auth method 0 in the clientconfig"},
      {"Azure AD valid", [](v2::ClientConfig& c) { c.Spec.AuthMethods = {Azure("a")}; }, ""},
      {"Azure AD common tenant",
       [](v2::ClientConfig& c) {
         c.Spec.AuthMethods = {Azure("x"), Azure("a")};
         (*c.Spec.AuthMethods)[1].AzureAD->Tenant = "common";
       },
       "auth method 1 in ClientConfig was not valid for Azure AD: unsupported value of 'tenant' field, supported "
       "values are <tenant UUID> or <tenant name>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::ClientConfig cc = Valid();
    c.change(cc);
    auto r = ValidateLatestClientConfig(cc);
    if (c.want.empty()) {
      EXPECT_THAT(r, Succeeds());
    } else {
      EXPECT_THAT(r, FailsWithMessage(c.want));
    }
  }
}

TEST(ValidateClientConfigAzureAD, RulesInOrderWithUnicodeSpace) {
  struct Case {
    v2::AzureADProviderConfig config;
    std::string want;
  };
  const std::string redirect = "http://localhost:8000/cb";
  const Case cases[] = {
      {{"", "", "", "", "", ""}, "missing 'clientID' field"},
      {{"id\n", "s", "t", redirect, "", ""}, "leading or trailing whitespaces in 'clientID'"},
      {{"\u3000id", "s", "t", redirect, "", ""}, "leading or trailing whitespaces in 'clientID'"},
      {{"id", "", "", redirect, "", ""}, "missing 'clientSecret' field"},
      {{"id", "s\u00a0", "t", redirect, "", ""}, "leading or trailing whitespaces in 'clientSecret'"},
      {{"id", "\u0085s", "t", redirect, "", ""}, "leading or trailing whitespaces in 'clientSecret'"},
      {{"id", "s", "", redirect, "", ""}, "missing 'tenant' field"},
      {{"id", "s", "t\u2009", redirect, "", ""}, "leading or trailing whitespaces in 'tenant'"},
      {{"id", "s", "\vt", redirect, "", ""}, "leading or trailing whitespaces in 'tenant'"},
      {{"id", "s", "organizations", redirect, "", ""},
       "unsupported value of 'tenant' field, supported values are <tenant UUID> or <tenant name>"},
      {{"id", "s", "consumers", "", "", ""},
       "unsupported value of 'tenant' field, supported values are <tenant UUID> or <tenant name>"},
      {{"id", "s", "Common", "", "", ""}, "missing 'kubectlRedirectURI' field"},
      // Inner spaces, a zero-width space and a non-breaking joiner are not white space.
      {{"i d", "s\u200b", "\u2060t", redirect, "", ""}, ""},
      {{"id", "s", "Common", redirect, "", ""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.ClientID + "|" + c.config.ClientSecret + "|" + c.config.Tenant);
    auto r = clientconfig::ValidateClientConfigAzureAD(c.config);
    if (c.want.empty()) {
      EXPECT_THAT(r, Succeeds());
    } else {
      EXPECT_THAT(r, FailsWithMessage(c.want));
    }
  }
}

}  // namespace
}  // namespace clientconfig
