// The legacy version of the ClientConfig resource: one cluster with a single OIDC
// provider. It is only ever converted to and from the current version.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "clientconfig/meta.h"
#include "clientconfig/v2alpha1.h"
#include "platform/base/error.h"

namespace clientconfig::v1alpha1 {

inline constexpr char Version[] = "v1alpha1";

// Group + "/v1alpha1".
const std::string& APIVersion();

struct OIDCProviderConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string CertificateAuthorityData;
  std::string IssuerURI;
  std::string KubectlRedirectURI;
  std::string LanternRedirectURI;
  std::string Scopes;
  std::string ExtraParams;
  bool operator==(const OIDCProviderConfig&) const = default;
};

struct ClientConfigSpec {
  std::string Name;
  std::string Server;
  std::optional<std::string> CertificateAuthorityData;
  std::string Type;  // "oidc", or "none"
  bool UseHTTPProxy = false;
  OIDCProviderConfig OIDCConfig;
  bool operator==(const ClientConfigSpec&) const = default;
};

struct ClientConfigStatus {
  std::string Proxy;
  bool operator==(const ClientConfigStatus&) const = default;
};

struct ClientConfig : meta::TypeMeta {
  meta::ObjectMeta ObjectMeta;
  ClientConfigSpec Spec;
  ClientConfigStatus Status;

  // Fills `hub` from this record. Never fails.
  void ConvertTo(v2alpha1::ClientConfig& hub) const;
  // Fills this record from `hub`; fails when the hub's first method has no OIDC
  // provider, leaving what was set so far.
  platform::Result<> ConvertFrom(const v2alpha1::ClientConfig& hub);

  bool operator==(const ClientConfig&) const = default;
};

using ClientConfigList = meta::List<ClientConfig>;

}  // namespace clientconfig::v1alpha1
