/*
 * Registers the flags that carry an OIDC credential and its provider settings on the command it is
 * given. None is marked required here, and the defaults are empty text or 0, so whoever reads the
 * flags has to notice a missing value.
 */
#include "oidc_plugin/auth/token/oidc_token.h"

namespace oidc_plugin::auth::token {

void AddOIDCFlags(oidc_plugin::cmd::Command& cmd) {
  // The calls are chained, each adding one flag to the same command. access-token-expiry is the
  // one integer; the rest are taken as plain text, with no decoding or checking here.
  cmd.StringFlag("id-token", "", "ID Token received from identity provider after authorization flow.")
      .StringFlag("access-token", "", "Access Token received from identity provider after authorization flow.")
      .Int64Flag("access-token-expiry", 0,
                 "Access Token received from identity provider after authorization flow.")
      .StringFlag("refresh-token", "", "Refresh Token received from identity provider after authorization flow.")
      .StringFlag("client-id", "", "ClientID is an ID for OIDC client application.")
      .StringFlag("client-secret", "",
                  "Client Secret is the shared secret between OIDC client application and OIDC provider.")
      .StringFlag("idp-issuer-url", "",
                  "URI for the OIDC provider. This URI should point to the level below "
                  ".well-known/openid-configuration.")
      .StringFlag("idp-certificate-authority-data", "",
                  "PEM-encoded certificate authority certificate for OIDC provider.")
      .StringFlag("kubeconfig-path", "",
                  "Path to the kubeconfig path that would be updated with ID and access token on expiry.")
      .StringFlag("user", "", "User used in kubeconfig");
}

}  // namespace oidc_plugin::auth::token
