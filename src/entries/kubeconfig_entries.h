// The kubeconfig entries that a direct login (OIDC, Azure AD, LDAP, AWS) leaves behind,
// and the records through which the login flows hand over what they obtained. `token`
// rewrites the OIDC entry when it refreshes, in the same form.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "oidc/token.h"
#include "platform/base/error.h"
#include "platform/kubeconfig/edit.h"

namespace entries {

using platform::kubeconfig::AuthInfo;
using platform::kubeconfig::KubeConfigEdit;
using platform::kubeconfig::KubeConfigInfo;

struct OIDCOutConfig : KubeConfigInfo {
  std::string CommandName;
  std::vector<std::string> CommandArgs;
  std::string ClientID;
  std::string ClientSecret;
  std::string IssuerURL;
  std::string RawIDToken;
  std::optional<oidc::Token> OAuth2Token;  // absent: none given
  std::string IDPCACert;                   // base64 of PEM, exactly as configured
  bool EnableAccessToken = false;
  // Set: the tokens and the client secret are in the token cache under this key, and the
  // exec entry's arguments name the key instead of carrying them (CreateCachedArguments).
  std::string TokenCacheKey;
};

struct LDAPUserCreds : KubeConfigInfo {
  std::string BearerToken;
};

struct AWSConfig : KubeConfigInfo {
  std::string Region;
  std::string CommandName;
  std::vector<std::string> CommandArgs;
};

// Causes that callers can recognise with platform::Is.
extern const platform::Error ErrCommandNameNotPresent;  // "command name not present"
extern const platform::Error ErrBearerTokenNotPresent;  // "bearer token not present"
extern const platform::Error ErrAuthInfoUndefined;      // "user config (auth info) undefined"

// kubectl's lock on the files of the search (`path` empty: the standard search), waited
// for up to `lock_wait`, and the kubeconfig read under it: what the writers below apply
// their entries to.
platform::Result<KubeConfigEdit> OpenKubeConfig(const std::string& path,
                                                std::chrono::milliseconds lock_wait = std::chrono::seconds(5));

platform::Result<> ModifyOIDCKubeConfig(const OIDCOutConfig& cfg);
// The same change made in an edit that the caller holds and writes.
platform::Result<> ApplyOIDCKubeConfig(const OIDCOutConfig& cfg, KubeConfigEdit& edit);
platform::Result<> ValidateOutConfig(const OIDCOutConfig& cfg);
platform::Result<> ModifyLDAPKubeConfig(const LDAPUserCreds& creds);
platform::Result<> ModifyAWSKubeConfig(const AWSConfig& cfg);

namespace detail {

AuthInfo AuthInfoOIDC(const OIDCOutConfig& cfg);

std::vector<std::string> CreateArguments(const OIDCOutConfig& cfg);

// The arguments of an entry whose secrets are cached: token, --type=oidc, --token-cache,
// then the provider, the client, the user and the cluster, none of them a secret.
std::vector<std::string> CreateCachedArguments(const OIDCOutConfig& cfg);

// The common writer; exposed for the writers of this package and their tests.
platform::Result<> ModifyKubeConfig(const KubeConfigInfo& info, const AuthInfo* authInfo);

}  // namespace detail

}  // namespace entries
