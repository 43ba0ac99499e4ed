// The field tables of the v1alpha1 records (see clientconfig/codec.h for the rules).
#pragma once

#include "clientconfig/codec.h"
#include "clientconfig/v1alpha1.h"

namespace clientconfig::codec {

// The keys are the document format, so changing one changes which documents can be read. A renamed
// member only needs its pointer updated.
CLIENTCONFIG_SCHEMA(v1alpha1::OIDCProviderConfig, F("clientID", &T::ClientID),
                    F("clientSecret", &T::ClientSecret, kOmitEmpty),
                    F("certificateAuthorityData", &T::CertificateAuthorityData, kOmitEmpty),
                    F("issuerURI", &T::IssuerURI), F("kubectlRedirectURI", &T::KubectlRedirectURI),
                    F("lanternRedirectURI", &T::LanternRedirectURI), F("scopes", &T::Scopes, kOmitEmpty),
                    F("extraParams", &T::ExtraParams, kOmitEmpty));
// There is a single oidcConfig object, not a list of methods, and it is a plain member, so the
// record cannot tell a missing provider from an empty one.
CLIENTCONFIG_SCHEMA(v1alpha1::ClientConfigSpec, F("name", &T::Name), F("server", &T::Server),
                    F("certificateAuthorityData", &T::CertificateAuthorityData, kBase64), F("type", &T::Type),
                    F("useHTTPProxy", &T::UseHTTPProxy), F("oidcConfig", &T::OIDCConfig));
CLIENTCONFIG_SCHEMA(v1alpha1::ClientConfigStatus, F("proxy", &T::Proxy, kOmitEmpty));

// The body is empty because the table is inherited from ConfigSchema.
template <>
struct Schema<v1alpha1::ClientConfig> : ConfigSchema<v1alpha1::ClientConfig> {};

}  // namespace clientconfig::codec
