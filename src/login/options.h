// What the login command was given, as one record for every way of logging in.
#pragma once

#include <string>

namespace login {

// The settings of `login` as given; empty text means not given.
struct LoginOptions {
  std::string Cluster;
  std::string User;
  std::string LoginConfig;      // a file path or an http(s) URL
  std::string LoginConfigCert;  // a CA certificate file for a login-config URL
  std::string KubeConfig;
  std::string Server;
  bool DryRun = false;
  bool Validate = false;
  std::string LDAPUserName;  // base64
  std::string LDAPPassword;  // base64
  std::string PreferredAuth;
  // OIDC and Azure AD: the tokens go to the token cache, the kubeconfig names the session.
  bool TokenCache = false;
  // OIDC and Azure AD: auto, authcode, device-code or authcode-keyboard (empty: auto).
  std::string GrantType;
  // A sign-in that `token` runs again for a cached session: the key of the session the
  // kubeconfig entry names. Only that session's record is written; the kubeconfig, which
  // names it already, is not.
  std::string OnlySession;
  // Only the server-side logins read these.
  bool InsecureSkipTLSVerify = false;
  bool RemoteLogin = false;
  std::string RemoteBootstrap;
};

}  // namespace login
