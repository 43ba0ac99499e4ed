/*
 * Maps the v2alpha1 records to their document keys and offers decode and encode entry points for a
 * single config and for a list. The tables run from the innermost records up to ClientConfig and
 * ClientConfigList, and the generic codec follows the member pointers from one table to the next.
 * Flags on an entry adjust how that one field is treated. The entry points hold no logic of their
 * own, so the format is changed by editing tables.
 */
#include "clientconfig/v2alpha1_codec.h"

#include "clientconfig/codec.h"

namespace clientconfig::codec {

using namespace clientconfig::v2alpha1;

// Defines a full specialization of Schema for one record. T must be declared before fields, since
// the entries refer to members through it, and static inline lets the tuple be defined inside the
// struct.
#define SCHEMA(Type, ...)                                             \
  template <>                                                         \
  struct Schema<Type> {                                               \
    using T = Type;                                                   \
    static inline const auto fields = std::make_tuple(__VA_ARGS__);   \
  }

// The flag sits on the field only; the identityServiceOptions entry in the spec table has none.
SCHEMA(IdentityServiceOptions, F("sessionDuration", &T::SessionDuration, kOmitEmpty));
SCHEMA(BasicAuthConfig, F("enabled", &T::Enabled));
SCHEMA(ClientAuthSigningKeySecret, F("name", &T::Name), F("namespace", &T::Namespace), F("kid", &T::Kid));
// signingKey is a plain member without kOmitEmpty, so unlike the two strings before it, it is not
// marked for leaving out.
SCHEMA(ClientAuthConfig, F("method", &T::Method, kOmitEmpty), F("signatureAlg", &T::SignatureAlg, kOmitEmpty),
       F("signingKey", &T::SigningKey));
// The member is spelled NameSpace here, but the key is "namespace" as in the other secret records.
SCHEMA(DecryptionKeysSecret, F("name", &T::Name), F("namespace", &T::NameSpace), F("kid", &T::Kid));
// The list and its elements are both optional, so an absent list, an empty list and a null element
// are three different states.
SCHEMA(EncryptedTokensConfig, F("enabled", &T::Enabled), F("decryptionKeys", &T::DecryptionKeys));
// Only clientID, issuerURI, the two redirect URIs and userClaim lack kOmitEmpty. The certificate
// data has no kBase64 because the record keeps it as base64 text.
SCHEMA(OIDCProviderConfig, F("clientID", &T::ClientID), F("clientSecret", &T::ClientSecret, kOmitEmpty),
       F("certificateAuthorityData", &T::CertificateAuthorityData, kOmitEmpty), F("issuerURI", &T::IssuerURI),
       F("kubectlRedirectURI", &T::KubectlRedirectURI), F("lanternRedirectURI", &T::LanternRedirectURI),
       F("scopes", &T::Scopes, kOmitEmpty), F("extraParams", &T::ExtraParams, kOmitEmpty),
       F("enableAccessToken", &T::EnableAccessToken, kOmitEmpty), F("userClaim", &T::UserClaim),
       F("userPrefix", &T::UserPrefix, kOmitEmpty), F("groupsClaim", &T::GroupsClaim, kOmitEmpty),
       F("groupPrefix", &T::GroupPrefix, kOmitEmpty),
       F("deployLanternProxy", &T::DeployLanternProxy, kOmitEmpty),
       F("attributeMapping", &T::AttributeMapping, kOmitEmpty),
       F("clientAuthParams", &T::ClientAuthParams, kOmitEmpty),
       F("encryptedTokens", &T::EncryptedTokens, kOmitEmpty));
SCHEMA(LDAPUserConfig, F("baseDN", &T::BaseDN), F("loginAttribute", &T::LoginAttribute, kOmitEmpty),
       F("identifierAttribute", &T::IdentifierAttribute, kOmitEmpty), F("filter", &T::Filter, kOmitEmpty));
SCHEMA(LDAPGroupConfig, F("baseDN", &T::BaseDN), F("identifierAttribute", &T::IdentifierAttribute),
       F("filter", &T::Filter, kOmitEmpty));
SCHEMA(LDAPServiceAccountSecret, F("name", &T::Name), F("namespace", &T::Namespace), F("type", &T::Type));
// user and group are both optional records, yet only group has kOmitEmpty, so the two differ when
// absent.
SCHEMA(LDAPProviderConfig, F("host", &T::Host), F("user", &T::User), F("group", &T::Group, kOmitEmpty),
       F("connectionType", &T::ConnectionType, kOmitEmpty), F("serviceAccountSecret", &T::ServiceAccountSecret),
       F("certificateAuthorityData", &T::CertificateAuthorityData, kOmitEmpty));
SCHEMA(RosterLdapSecretConfig, F("name", &T::Name), F("namespace", &T::Namespace));
SCHEMA(HalyardGroupConfig, F("filter", &T::Filter, kOmitEmpty));
// All three members are optional and flagged, so a provider with none of them set is still
// distinct from an absent provider.
SCHEMA(HalyardProviderConfig, F("rosterLdapSecret", &T::RosterLdapSecret, kOmitEmpty),
       F("group", &T::Group, kOmitEmpty), F("audiences", &T::Audiences, kOmitEmpty));
SCHEMA(AWSConfig, F("region", &T::Region));
SCHEMA(AzureADProviderConfig, F("clientID", &T::ClientID), F("clientSecret", &T::ClientSecret),
       F("tenant", &T::Tenant), F("kubectlRedirectURI", &T::KubectlRedirectURI),
       F("userClaim", &T::UserClaim, kOmitEmpty), F("groupFormat", &T::GroupFormat, kOmitEmpty));
SCHEMA(KubernetesSecretConfig, F("name", &T::Name), F("namespace", &T::NameSpace));
// The elements are KubernetesSecretConfig records, which have no "kid", unlike the decryption keys
// of an OIDC provider.
SCHEMA(EncryptedAssertionConfig, F("enabled", &T::Enabled), F("decryptionKeys", &T::DecryptionKeys));
// signingKey is optional but unflagged, in contrast to the optional members of the SAML table that
// follows.
SCHEMA(SignedRequestConfig, F("enabled", &T::Enabled), F("signingKey", &T::SigningKey));
// The certificate list is a list of strings without kBase64, so its items are treated as text.
SCHEMA(SAMLProviderConfig, F("idpEntityID", &T::IDPEntityID), F("idpSingleSignOnURI", &T::IDPSingleSignOnURI),
       F("idpCertificateDataList", &T::IDPCertificateDataList), F("userAttribute", &T::UserAttribute, kOmitEmpty),
       F("userPrefix", &T::UserPrefix, kOmitEmpty), F("groupsAttribute", &T::GroupsAttribute, kOmitEmpty),
       F("groupPrefix", &T::GroupPrefix, kOmitEmpty), F("attributeMapping", &T::AttributeMapping, kOmitEmpty),
       F("encryptedAssertions", &T::EncryptedAssertions, kOmitEmpty),
       F("signedRequests", &T::SignedRequests, kOmitEmpty));
// The provider keys are shorter than the member names: "oidc" fills OIDCConfig, "ldap" fills
// LDAPConfig and "saml" fills SamlConfig. Nothing in the table limits a method to one provider.
SCHEMA(AuthMethod, F("name", &T::Name), F("proxy", &T::Proxy, kOmitEmpty), F("basic", &T::Basic, kOmitEmpty),
       F("oidc", &T::OIDCConfig, kOmitEmpty), F("ldap", &T::LDAPConfig, kOmitEmpty),
       F("halyard", &T::HalyardConfig, kOmitEmpty), F("aws", &T::AWS, kOmitEmpty),
       F("azureAD", &T::AzureAD, kOmitEmpty), F("saml", &T::SamlConfig, kOmitEmpty));
// The list of methods is stored under "authentication", not under its member name.
// certificateAuthorityData carries kBase64, so documents hold base64 while the record holds the
// PEM bytes.
SCHEMA(ClientConfigSpec, F("name", &T::Name), F("server", &T::Server), F("internalServer", &T::InternalServer),
       F("certificateAuthorityData", &T::CertificateAuthorityData, kBase64),
       F("preferredAuthentication", &T::PreferredAuthentication, kOmitEmpty),
       F("authentication", &T::AuthMethods, kOmitEmpty),
       F("identityServiceOptions", &T::IdentityServiceOptions));
SCHEMA(ClientConfigStatus, F("proxy", &T::Proxy, kOmitEmpty),
       F("kestrelIdentityService", &T::KestrelIdentityService, kOmitEmpty));
// Kind and APIVersion are inherited from TypeMeta, so these two pointers have a base-class type
// even though they are written through T.
SCHEMA(ClientConfig, F("kind", &T::Kind, kOmitEmpty), F("apiVersion", &T::APIVersion, kOmitEmpty),
       F("metadata", &T::ObjectMeta), F("spec", &T::Spec), F("status", &T::Status));
// Items is optional, which keeps a null "items" apart from an empty list.
SCHEMA(ClientConfigList, F("kind", &T::Kind, kOmitEmpty), F("apiVersion", &T::APIVersion, kOmitEmpty),
       F("metadata", &T::ListMeta), F("items", &T::Items));

#undef SCHEMA

}  // namespace clientconfig::codec

namespace clientconfig::v2alpha1 {

// The codec's Result is returned as it is, errors included. The defaulting of
// PreferredAuthentication for a lone method happens in ReadCluster, not here.
platform::Result<ClientConfig> DecodeClientConfig(const platform::yaml::Node& doc) {
  return codec::DecodeDocument<ClientConfig>(doc);
}

// kAlways applies to the record as a whole, which no table entry describes.
nlohmann::json EncodeClientConfig(const ClientConfig& config) { return codec::Encode(config, codec::kAlways); }

// Unlike ParseClientConfigList, which reads several documents from one text, this expects one
// document whose "items" holds the configs.
platform::Result<ClientConfigList> DecodeClientConfigList(const platform::yaml::Node& doc) {
  return codec::DecodeDocument<ClientConfigList>(doc);
}

nlohmann::json EncodeClientConfigList(const ClientConfigList& list) { return codec::Encode(list, codec::kAlways); }

}  // namespace clientconfig::v2alpha1
