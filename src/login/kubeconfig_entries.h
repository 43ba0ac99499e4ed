// The kubeconfig entries that a direct login (OIDC, Azure AD, LDAP, AWS) leaves
// behind, and the records through which the login flows hand over what they obtained.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"
#include "platform/base/timefmt.h"
#include "platform/kubeconfig/kubeconfig.h"

namespace login {

using platform::IsZero;
using platform::kZeroTime;
using platform::Time;

// An OAuth 2.0 token response as a record: the standard fields, and every field of
// the response (among them "id_token") in `raw`.
struct Token {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  Time Expiry = kZeroTime;
  nlohmann::json raw = nlohmann::json::object();

  // A response field by name; null when absent.
  const nlohmann::json& Extra(const std::string& key) const;
};

// The head shared by all output records.
struct KubeConfigInfo {
  std::string KubeConfigPath;  // empty: the standard search
  std::string User;
  std::string ClusterName;
  std::string ClusterServer;
  std::string ClusterCACert;  // PEM bytes; empty: none written
  bool UpdateAuthInfoOnly = false;
};

struct OIDCOutConfig : KubeConfigInfo {
  std::string CommandName;
  std::vector<std::string> CommandArgs;
  std::string ClientID;
  std::string ClientSecret;
  std::string IssuerURL;
  std::string RawIDToken;
  std::optional<Token> OAuth2Token;  // absent: none given
  std::string IDPCACert;             // base64 of PEM, exactly as configured
  bool EnableAccessToken = false;
  // Set: the tokens and the client secret are in the token cache under this key, and the
  // exec entry's arguments name the key instead of carrying them (createCachedArguments).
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

// A kubeconfig user entry, limited to the forms these writers produce.
struct AuthInfo {
  struct Exec {
    std::string APIVersion;
    std::string Command;
    std::vector<std::string> Args;
  };
  struct AuthProvider {
    std::string Name;
    std::vector<std::pair<std::string, std::string>> Config;  // written in this order
  };
  std::string Token;
  std::optional<Exec> exec;
  std::optional<AuthProvider> authProvider;
};

// A kubeconfig held for change: every file of the search is locked before it is read
// and until the change is written, so that a writer never puts back entries another
// one changed in between.
class KubeConfigEdit {
 public:
  // `path` empty: the standard search. The locks are waited for up to `lock_wait`.
  static platform::Result<KubeConfigEdit> Open(const std::string& path,
                                               std::chrono::milliseconds lock_wait = std::chrono::seconds(5));
  const platform::kubeconfig::Config& config() const { return config_; }
  // The user entry, and with a cluster the cluster, context and current context.
  void Apply(const KubeConfigInfo& info, const AuthInfo& auth);
  // Another body for an existing user entry.
  void SetUser(const std::string& name, platform::yaml::Node body) { config_.SetUser(name, std::move(body)); }
  platform::Result<> Write() const { return config_.Write(); }

 private:
  KubeConfigEdit(platform::kubeconfig::Locks locks, platform::kubeconfig::Config config)
      : locks_(std::move(locks)), config_(std::move(config)) {}
  platform::kubeconfig::Locks locks_;
  platform::kubeconfig::Config config_;
};

platform::Result<> ModifyOIDCKubeConfig(const OIDCOutConfig& cfg);
// The same change made in an edit that the caller holds and writes.
platform::Result<> ApplyOIDCKubeConfig(const OIDCOutConfig& cfg, KubeConfigEdit& edit);
platform::Result<> ValidateOutConfig(const OIDCOutConfig& cfg);
platform::Result<> ModifyLDAPKubeConfig(const LDAPUserCreds& creds);
platform::Result<> ModifyAWSKubeConfig(const AWSConfig& cfg);

// The common writer; exposed for the writers of this package and their tests.
platform::Result<> modifyKubeConfig(const KubeConfigInfo& info, const AuthInfo* authInfo);
AuthInfo authInfoOIDC(const OIDCOutConfig& cfg);
std::vector<std::string> createArguments(const OIDCOutConfig& cfg);
// The arguments of an entry whose secrets are cached: token, --type=oidc, --token-cache,
// then the provider, the client, the user and the cluster, none of them a secret.
std::vector<std::string> createCachedArguments(const OIDCOutConfig& cfg);

}  // namespace login
