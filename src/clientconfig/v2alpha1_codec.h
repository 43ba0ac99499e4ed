// The field tables of the v2alpha1 records (see clientconfig/codec.h for the rules).
#pragma once

#include "clientconfig/codec.h"
#include "clientconfig/v2alpha1.h"

namespace clientconfig::codec {

// The member is a 64-bit integer that defaults to 0, and the table attaches no unit or range check
// to it.
CLIENTCONFIG_SCHEMA(v2alpha1::IdentityServiceOptions, F("sessionDuration", &T::SessionDuration, kOmitEmpty));
CLIENTCONFIG_SCHEMA(v2alpha1::BasicAuthConfig, F("enabled", &T::Enabled));
// No entry here is flagged, so an empty name, namespace or kid is not marked for leaving out.
CLIENTCONFIG_SCHEMA(v2alpha1::ClientAuthSigningKeySecret, F("name", &T::Name), F("namespace", &T::Namespace),
                    F("kid", &T::Kid));
// The nested signingKey is decoded through the ClientAuthSigningKeySecret table, so its keys are
// changed there.
CLIENTCONFIG_SCHEMA(v2alpha1::ClientAuthConfig, F("method", &T::Method, kOmitEmpty),
                    F("signatureAlg", &T::SignatureAlg, kOmitEmpty), F("signingKey", &T::SigningKey));
// The key "namespace" maps to NameSpace; the differing capital matters only to C++ code.
CLIENTCONFIG_SCHEMA(v2alpha1::DecryptionKeysSecret, F("name", &T::Name), F("namespace", &T::NameSpace),
                    F("kid", &T::Kid));
// enabled is independent of decryptionKeys: the table accepts true with no keys as well as false
// with some.
CLIENTCONFIG_SCHEMA(v2alpha1::EncryptedTokensConfig, F("enabled", &T::Enabled),
                    F("decryptionKeys", &T::DecryptionKeys));
// The first eight keys are the same, in the same order and with the same flags, as in the v1alpha1
// provider; the rest exist only in this version. The last three members are optional, so each can
// be absent rather than merely empty.
CLIENTCONFIG_SCHEMA(
    v2alpha1::OIDCProviderConfig, F("clientID", &T::ClientID), F("clientSecret", &T::ClientSecret, kOmitEmpty),
    F("certificateAuthorityData", &T::CertificateAuthorityData, kOmitEmpty), F("issuerURI", &T::IssuerURI),
    F("kubectlRedirectURI", &T::KubectlRedirectURI), F("lanternRedirectURI", &T::LanternRedirectURI),
    F("scopes", &T::Scopes, kOmitEmpty), F("extraParams", &T::ExtraParams, kOmitEmpty),
    F("enableAccessToken", &T::EnableAccessToken, kOmitEmpty), F("userClaim", &T::UserClaim),
    F("userPrefix", &T::UserPrefix, kOmitEmpty), F("groupsClaim", &T::GroupsClaim, kOmitEmpty),
    F("groupPrefix", &T::GroupPrefix, kOmitEmpty), F("deployLanternProxy", &T::DeployLanternProxy, kOmitEmpty),
    F("attributeMapping", &T::AttributeMapping, kOmitEmpty), F("clientAuthParams", &T::ClientAuthParams, kOmitEmpty),
    F("encryptedTokens", &T::EncryptedTokens, kOmitEmpty));
// baseDN is the one unflagged key; the attribute names and the filter may be left out when empty.
CLIENTCONFIG_SCHEMA(v2alpha1::LDAPUserConfig, F("baseDN", &T::BaseDN),
                    F("loginAttribute", &T::LoginAttribute, kOmitEmpty),
                    F("identifierAttribute", &T::IdentifierAttribute, kOmitEmpty), F("filter", &T::Filter, kOmitEmpty));
// identifierAttribute is unflagged here, although the user table marks the same key with
// kOmitEmpty. Keep the difference in mind before sharing entries between the two.
CLIENTCONFIG_SCHEMA(v2alpha1::LDAPGroupConfig, F("baseDN", &T::BaseDN),
                    F("identifierAttribute", &T::IdentifierAttribute), F("filter", &T::Filter, kOmitEmpty));
CLIENTCONFIG_SCHEMA(v2alpha1::LDAPServiceAccountSecret, F("name", &T::Name), F("namespace", &T::Namespace),
                    F("type", &T::Type));
// serviceAccountSecret is a plain record, so it exists even when the document does not mention it,
// whereas user and group can be absent. The certificate data has no kBase64 and stays in its
// document form.
CLIENTCONFIG_SCHEMA(v2alpha1::LDAPProviderConfig, F("host", &T::Host), F("user", &T::User),
                    F("group", &T::Group, kOmitEmpty), F("connectionType", &T::ConnectionType, kOmitEmpty),
                    F("serviceAccountSecret", &T::ServiceAccountSecret),
                    F("certificateAuthorityData", &T::CertificateAuthorityData, kOmitEmpty));
CLIENTCONFIG_SCHEMA(v2alpha1::RosterLdapSecretConfig, F("name", &T::Name), F("namespace", &T::Namespace));
CLIENTCONFIG_SCHEMA(v2alpha1::HalyardGroupConfig, F("filter", &T::Filter, kOmitEmpty));
// audiences is an optional list, so "not given" and "given but empty" are separate values in the
// record.
CLIENTCONFIG_SCHEMA(v2alpha1::HalyardProviderConfig, F("rosterLdapSecret", &T::RosterLdapSecret, kOmitEmpty),
                    F("group", &T::Group, kOmitEmpty), F("audiences", &T::Audiences, kOmitEmpty));
CLIENTCONFIG_SCHEMA(v2alpha1::AWSConfig, F("region", &T::Region));
// clientSecret has no kOmitEmpty here, while the OIDC table flags the same key.
CLIENTCONFIG_SCHEMA(v2alpha1::AzureADProviderConfig, F("clientID", &T::ClientID), F("clientSecret", &T::ClientSecret),
                    F("tenant", &T::Tenant), F("kubectlRedirectURI", &T::KubectlRedirectURI),
                    F("userClaim", &T::UserClaim, kOmitEmpty), F("groupFormat", &T::GroupFormat, kOmitEmpty));
CLIENTCONFIG_SCHEMA(v2alpha1::KubernetesSecretConfig, F("name", &T::Name), F("namespace", &T::NameSpace));
// Same shape as the encrypted-tokens table, but the elements name a secret by name and namespace
// only.
CLIENTCONFIG_SCHEMA(v2alpha1::EncryptedAssertionConfig, F("enabled", &T::Enabled),
                    F("decryptionKeys", &T::DecryptionKeys));
// The key is optional and carries no flag, so an absent one is not marked for leaving out.
CLIENTCONFIG_SCHEMA(v2alpha1::SignedRequestConfig, F("enabled", &T::Enabled), F("signingKey", &T::SigningKey));
// The first three keys identify the provider and are unflagged; the others are all marked
// kOmitEmpty. attributeMapping is an optional string map, so an absent map differs from one with
// no entries.
CLIENTCONFIG_SCHEMA(
    v2alpha1::SAMLProviderConfig, F("idpEntityID", &T::IDPEntityID), F("idpSingleSignOnURI", &T::IDPSingleSignOnURI),
    F("idpCertificateDataList", &T::IDPCertificateDataList), F("userAttribute", &T::UserAttribute, kOmitEmpty),
    F("userPrefix", &T::UserPrefix, kOmitEmpty), F("groupsAttribute", &T::GroupsAttribute, kOmitEmpty),
    F("groupPrefix", &T::GroupPrefix, kOmitEmpty), F("attributeMapping", &T::AttributeMapping, kOmitEmpty),
    F("encryptedAssertions", &T::EncryptedAssertions, kOmitEmpty), F("signedRequests", &T::SignedRequests, kOmitEmpty));
// Each provider is an optional member, and its presence is what tells the kinds of method apart.
// GetFirstOIDCAuthMethod, for instance, looks only at whether the member behind "oidc" is set.
CLIENTCONFIG_SCHEMA(v2alpha1::AuthMethod, F("name", &T::Name), F("proxy", &T::Proxy, kOmitEmpty),
                    F("basic", &T::Basic, kOmitEmpty), F("oidc", &T::OIDCConfig, kOmitEmpty),
                    F("ldap", &T::LDAPConfig, kOmitEmpty), F("halyard", &T::HalyardConfig, kOmitEmpty),
                    F("aws", &T::AWS, kOmitEmpty), F("azureAD", &T::AzureAD, kOmitEmpty),
                    F("saml", &T::SamlConfig, kOmitEmpty));
// Methods are read from "authentication"; their order is significant, because the OIDC lookup
// takes the first match. kBase64 marks the cluster's certificate data as encoded in the document
// and raw in the record, unlike the provider certificates. preferredAuthentication is what the
// document says, and ReadCluster may replace it afterwards.
CLIENTCONFIG_SCHEMA(v2alpha1::ClientConfigSpec, F("name", &T::Name), F("server", &T::Server),
                    F("internalServer", &T::InternalServer),
                    F("certificateAuthorityData", &T::CertificateAuthorityData, kBase64),
                    F("preferredAuthentication", &T::PreferredAuthentication, kOmitEmpty),
                    F("authentication", &T::AuthMethods, kOmitEmpty),
                    F("identityServiceOptions", &T::IdentityServiceOptions));
// Both strings are flagged, so a status with neither set has nothing that must be written, though
// the record itself is a plain member.
CLIENTCONFIG_SCHEMA(v2alpha1::ClientConfigStatus, F("proxy", &T::Proxy, kOmitEmpty),
                    F("kestrelIdentityService", &T::KestrelIdentityService, kOmitEmpty));

// The specialization adds nothing to ConfigSchema, so the top-level keys come from that shared
// base rather than from a table here.
template <>
struct Schema<v2alpha1::ClientConfig> : ConfigSchema<v2alpha1::ClientConfig> {};

}  // namespace clientconfig::codec
