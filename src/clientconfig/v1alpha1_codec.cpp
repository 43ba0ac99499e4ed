/*
 * Maps the legacy ClientConfig records to their document keys and offers decode and encode entry
 * points for a single config and for a list. Each table pairs a key with a member pointer and
 * optional flags, and the generic codec walks nested records through their own tables. The entry
 * points only hand over to that codec; converting to v2alpha1 is a separate step.
 */
#include "clientconfig/v1alpha1_codec.h"

#include "clientconfig/codec.h"

namespace clientconfig::codec {

using namespace clientconfig::v1alpha1;

// The alias T has to precede fields, because the entries passed in name their members as
// &T::Member. The entries are variadic, as each one is a separate macro argument.
#define SCHEMA(Type, ...)                                             \
  template <>                                                         \
  struct Schema<Type> {                                               \
    using T = Type;                                                   \
    static inline const auto fields = std::make_tuple(__VA_ARGS__);   \
  }

SCHEMA(OIDCProviderConfig, F("clientID", &T::ClientID), F("clientSecret", &T::ClientSecret, kOmitEmpty),
       F("certificateAuthorityData", &T::CertificateAuthorityData, kOmitEmpty), F("issuerURI", &T::IssuerURI),
       F("kubectlRedirectURI", &T::KubectlRedirectURI), F("lanternRedirectURI", &T::LanternRedirectURI),
       F("scopes", &T::Scopes, kOmitEmpty), F("extraParams", &T::ExtraParams, kOmitEmpty));
// Here certificateAuthorityData carries kBase64, while the key of the same name in the provider
// table does not and is handled as plain text.
SCHEMA(ClientConfigSpec, F("name", &T::Name), F("server", &T::Server),
       F("certificateAuthorityData", &T::CertificateAuthorityData, kBase64), F("type", &T::Type),
       F("useHTTPProxy", &T::UseHTTPProxy), F("oidcConfig", &T::OIDCConfig));
SCHEMA(ClientConfigStatus, F("proxy", &T::Proxy, kOmitEmpty));
SCHEMA(ClientConfig, F("kind", &T::Kind, kOmitEmpty), F("apiVersion", &T::APIVersion, kOmitEmpty),
       F("metadata", &T::ObjectMeta), F("spec", &T::Spec), F("status", &T::Status));
// The list's "metadata" maps to ListMeta, where a single config's maps to ObjectMeta.
SCHEMA(ClientConfigList, F("kind", &T::Kind, kOmitEmpty), F("apiVersion", &T::APIVersion, kOmitEmpty),
       F("metadata", &T::ListMeta), F("items", &T::Items));

#undef SCHEMA

}  // namespace clientconfig::codec

namespace clientconfig::v1alpha1 {

platform::Result<ClientConfig> DecodeClientConfig(const platform::yaml::Node& doc) {
  return codec::DecodeDocument<ClientConfig>(doc);
}

// The outermost record has no table entry of its own to supply flags, so kAlways is passed for it
// here.
nlohmann::json EncodeClientConfig(const ClientConfig& config) { return codec::Encode(config, codec::kAlways); }

platform::Result<ClientConfigList> DecodeClientConfigList(const platform::yaml::Node& doc) {
  return codec::DecodeDocument<ClientConfigList>(doc);
}

nlohmann::json EncodeClientConfigList(const ClientConfigList& list) { return codec::Encode(list, codec::kAlways); }

}  // namespace clientconfig::v1alpha1
