// The current version of the ClientConfig resource: the login configuration of one
// cluster with its list of authentication methods. Every other version converts to
// and from this one.
//
// Records are plain values. Copying one copies everything it owns; an absent optional
// record, list, map or byte string (std::nullopt) stays absent through a copy and an
// empty one stays empty, because the serialized form tells them apart (null vs [] / "").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clientconfig/meta.h"

namespace clientconfig::v2alpha1 {

inline constexpr char Version[] = "v2alpha1";

// Group + "/v2alpha1".
const std::string& APIVersion();

struct IdentityServiceOptions {
  std::int64_t SessionDuration = 0;
  bool operator==(const IdentityServiceOptions&) const = default;
};

struct BasicAuthConfig {
  bool Enabled = false;
  bool operator==(const BasicAuthConfig&) const = default;
};

struct ClientAuthSigningKeySecret {
  std::string Name;
  std::string Namespace;
  std::string Kid;
  bool operator==(const ClientAuthSigningKeySecret&) const = default;
};

struct ClientAuthConfig {
  std::string Method;
  std::string SignatureAlg;
  ClientAuthSigningKeySecret SigningKey;
  bool operator==(const ClientAuthConfig&) const = default;
};

struct DecryptionKeysSecret {
  std::string Name;
  std::string NameSpace;
  std::string Kid;
  bool operator==(const DecryptionKeysSecret&) const = default;
};

struct EncryptedTokensConfig {
  bool Enabled = false;
  std::optional<std::vector<std::optional<DecryptionKeysSecret>>> DecryptionKeys;
  bool operator==(const EncryptedTokensConfig&) const = default;
};

struct OIDCProviderConfig {
  std::string ClientID;
  std::string ClientSecret;
  // Base64 of the provider's PEM CA certificates, kept as text.
  std::string CertificateAuthorityData;
  std::string IssuerURI;
  std::string KubectlRedirectURI;
  std::string LanternRedirectURI;
  std::string Scopes;       // comma-separated
  std::string ExtraParams;  // comma-separated key=value items
  bool EnableAccessToken = false;
  std::string UserClaim;
  std::string UserPrefix;
  std::string GroupsClaim;
  std::string GroupPrefix;
  bool DeployLanternProxy = false;
  std::optional<meta::StringMap> AttributeMapping;
  std::optional<ClientAuthConfig> ClientAuthParams;
  std::optional<EncryptedTokensConfig> EncryptedTokens;
  bool operator==(const OIDCProviderConfig&) const = default;
};

struct LDAPUserConfig {
  std::string BaseDN;
  std::string LoginAttribute;
  std::string IdentifierAttribute;
  std::string Filter;
  bool operator==(const LDAPUserConfig&) const = default;
};

struct LDAPGroupConfig {
  std::string BaseDN;
  std::string IdentifierAttribute;
  std::string Filter;
  bool operator==(const LDAPGroupConfig&) const = default;
};

struct LDAPServiceAccountSecret {
  std::string Name;
  std::string Namespace;
  std::string Type;
  bool operator==(const LDAPServiceAccountSecret&) const = default;
};

struct LDAPProviderConfig {
  std::string Host;
  std::optional<LDAPUserConfig> User;
  std::optional<LDAPGroupConfig> Group;
  std::string ConnectionType;
  LDAPServiceAccountSecret ServiceAccountSecret;
  std::string CertificateAuthorityData;
  bool operator==(const LDAPProviderConfig&) const = default;
};

struct RosterLdapSecretConfig {
  std::string Name;
  std::string Namespace;
  bool operator==(const RosterLdapSecretConfig&) const = default;
};

struct HalyardGroupConfig {
  std::string Filter;
  bool operator==(const HalyardGroupConfig&) const = default;
};

struct HalyardProviderConfig {
  std::optional<RosterLdapSecretConfig> RosterLdapSecret;
  std::optional<HalyardGroupConfig> Group;
  std::optional<std::vector<std::string>> Audiences;
  bool operator==(const HalyardProviderConfig&) const = default;
};

struct AWSConfig {
  std::string Region;
  bool operator==(const AWSConfig&) const = default;
};

struct AzureADProviderConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string Tenant;
  std::string KubectlRedirectURI;
  std::string UserClaim;
  std::string GroupFormat;
  bool operator==(const AzureADProviderConfig&) const = default;
};

struct KubernetesSecretConfig {
  std::string Name;
  std::string NameSpace;
  bool operator==(const KubernetesSecretConfig&) const = default;
};

struct EncryptedAssertionConfig {
  bool Enabled = false;
  std::optional<std::vector<std::optional<KubernetesSecretConfig>>> DecryptionKeys;
  bool operator==(const EncryptedAssertionConfig&) const = default;
};

struct SignedRequestConfig {
  bool Enabled = false;
  std::optional<KubernetesSecretConfig> SigningKey;
  bool operator==(const SignedRequestConfig&) const = default;
};

struct SAMLProviderConfig {
  std::string IDPEntityID;
  std::string IDPSingleSignOnURI;
  std::optional<std::vector<std::string>> IDPCertificateDataList;
  std::string UserAttribute;
  std::string UserPrefix;
  std::string GroupsAttribute;
  std::string GroupPrefix;
  std::optional<meta::StringMap> AttributeMapping;
  std::optional<EncryptedAssertionConfig> EncryptedAssertions;
  std::optional<SignedRequestConfig> SignedRequests;
  bool operator==(const SAMLProviderConfig&) const = default;
};

// One named way of logging in to a cluster; the provider that is present says which.
struct AuthMethod {
  std::string Name;
  std::string Proxy;
  std::optional<BasicAuthConfig> Basic;
  std::optional<OIDCProviderConfig> OIDCConfig;
  std::optional<LDAPProviderConfig> LDAPConfig;
  std::optional<HalyardProviderConfig> HalyardConfig;
  std::optional<AWSConfig> AWS;
  std::optional<AzureADProviderConfig> AzureAD;
  std::optional<SAMLProviderConfig> SamlConfig;
  bool operator==(const AuthMethod&) const = default;
};

struct ClientConfigSpec {
  std::string Name;
  std::string Server;
  std::string InternalServer;
  // The API server's PEM CA certificates (base64 in documents).
  std::optional<std::string> CertificateAuthorityData;
  std::string PreferredAuthentication;
  std::optional<std::vector<AuthMethod>> AuthMethods;
  v2alpha1::IdentityServiceOptions IdentityServiceOptions;
  bool operator==(const ClientConfigSpec&) const = default;
};

struct ClientConfigStatus {
  std::string Proxy;
  std::string KestrelIdentityService;
  bool operator==(const ClientConfigStatus&) const = default;
};

struct ClientConfig : meta::TypeMeta {
  meta::ObjectMeta ObjectMeta;
  ClientConfigSpec Spec;
  ClientConfigStatus Status;

  // The first method that holds an OIDC provider, or an empty method when none does.
  AuthMethod GetFirstOIDCAuthMethod() const;

  bool operator==(const ClientConfig&) const = default;
};

using ClientConfigList = meta::List<ClientConfig>;

}  // namespace clientconfig::v2alpha1
