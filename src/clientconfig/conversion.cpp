/*
 * Converts a ClientConfig between v1alpha1, whose spec holds a single OIDC login, and v2alpha1,
 * the hub, which holds a list of login methods. ConvertTo fills a hub from this record and reports
 * no error; ConvertFrom overwrites fields of this record from a hub and can fail. Both copy field
 * by field, so a field added to one direction usually needs its counterpart in the other.
 */
#include "clientconfig/v1alpha1.h"
#include "platform/base/format.h"

namespace clientconfig::v1alpha1 {

const std::string& APIVersion() {
  static const std::string text = meta::APIVersionOf(ClientConfigGroup, Version);
  return text;
}

void ClientConfig::ConvertTo(v2alpha1::ClientConfig& hub) const {
  // Makes the list present but empty, dropping any methods the hub held. Without an OIDC login it
  // stays empty, which ConvertFrom reads the same way as an absent list.
  hub.Spec.AuthMethods.emplace();
  // Only the exact lower-case word names an OIDC login; anything else carries no method.
  if (Spec.Type == "oidc") {
    v2alpha1::OIDCProviderConfig oidc;
    oidc.ClientID = Spec.OIDCConfig.ClientID;
    oidc.ClientSecret = Spec.OIDCConfig.ClientSecret;
    oidc.CertificateAuthorityData = Spec.OIDCConfig.CertificateAuthorityData;
    oidc.IssuerURI = Spec.OIDCConfig.IssuerURI;
    oidc.KubectlRedirectURI = Spec.OIDCConfig.KubectlRedirectURI;
    oidc.LanternRedirectURI = Spec.OIDCConfig.LanternRedirectURI;
    oidc.Scopes = Spec.OIDCConfig.Scopes;
    oidc.ExtraParams = Spec.OIDCConfig.ExtraParams;
    // Not taken from the spec: each converted login gets this fixed claim.
    oidc.UserClaim = "sub";
    oidc.DeployLanternProxy = Spec.UseHTTPProxy;
    v2alpha1::AuthMethod method;
    method.Name = "oidc";
    method.OIDCConfig = std::move(oidc);
    hub.Spec.AuthMethods->push_back(std::move(method));
    hub.Spec.PreferredAuthentication = "oidc";
  }
  hub.Spec.Name = Spec.Name;
  hub.Spec.Server = Spec.Server;
  hub.Spec.CertificateAuthorityData = Spec.CertificateAuthorityData;
  hub.ObjectMeta = ObjectMeta;
  hub.APIVersion = v2alpha1::APIVersion();
  hub.Kind = "ClientConfig";
  hub.Status.Proxy = Status.Proxy;
}

platform::Result<> ClientConfig::ConvertFrom(const v2alpha1::ClientConfig& hub) {
  // Stands unless a method is found below; ConvertTo turns "none" back into an empty method list.
  Spec.Type = "none";
  if (hub.Spec.AuthMethods && !hub.Spec.AuthMethods->empty()) {
    // The legacy version holds one provider, so only the first method can travel.
    const v2alpha1::AuthMethod& first = hub.Spec.AuthMethods->front();
    // Fails even when a later method has an OIDCConfig. At this point only Spec.Type has been
    // changed, so a caller must not use the record after an error.
    if (!first.OIDCConfig) {
      return platform::Errorf("Conversion to V1Alpha1 ClientConfig is unsupported: %s does not contain an OIDCConfig",
                              first.Name);
    }
    const v2alpha1::OIDCProviderConfig& oidc = *first.OIDCConfig;
    Spec.Type = "oidc";
    Spec.OIDCConfig.ClientID = oidc.ClientID;
    Spec.OIDCConfig.IssuerURI = oidc.IssuerURI;
    Spec.OIDCConfig.KubectlRedirectURI = oidc.KubectlRedirectURI;
    Spec.OIDCConfig.LanternRedirectURI = oidc.LanternRedirectURI;
    Spec.OIDCConfig.ClientSecret = oidc.ClientSecret;
    Spec.OIDCConfig.CertificateAuthorityData = oidc.CertificateAuthorityData;
    Spec.OIDCConfig.Scopes = oidc.Scopes;
    Spec.OIDCConfig.ExtraParams = oidc.ExtraParams;
    Spec.UseHTTPProxy = oidc.DeployLanternProxy;
  }
  Spec.Name = hub.Spec.Name;
  Spec.Server = hub.Spec.Server;
  Spec.CertificateAuthorityData = hub.Spec.CertificateAuthorityData;
  ObjectMeta = hub.ObjectMeta;
  Status.Proxy = hub.Status.Proxy;
  return {};
}

}  // namespace clientconfig::v1alpha1
