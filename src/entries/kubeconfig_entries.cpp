/*
 * Turns what a login obtained into a kubeconfig user entry and saves it. Each Modify writer checks
 * its input, builds an AuthInfo and passes it to ModifyKubeConfig, which locks, loads, applies and
 * writes in that order. An OIDC entry has one of three forms, chosen by TokenCacheKey and
 * EnableAccessToken, and ValidateOutConfig asks for the fields of the form that will be chosen, so
 * the two must change together. ApplyOIDCKubeConfig leaves locking and writing to a caller that
 * already holds the edit.
 */
#include "entries/kubeconfig_entries.h"

#include <chrono>

#include "platform/base/format.h"
#include "platform/base/timefmt.h"

namespace entries {

using platform::Errorf;
using platform::Result;

const platform::Error ErrCommandNameNotPresent("command name not present");
const platform::Error ErrBearerTokenNotPresent("bearer token not present");
const platform::Error ErrAuthInfoUndefined("user config (auth info) undefined");

namespace {
// kubectl expects the credential that the command prints to carry this same version, so it cannot
// be changed here alone.
constexpr const char* kExecAPIVersion = "client.authentication.k8s.io/v1beta1";

// Flag and value form one list element, so a value with spaces or a leading dash stays with its
// flag: ("user", "jo") gives --user=jo, and an empty value gives --user=.
std::string Arg(std::string_view flag, std::string_view value) { return platform::Sprintf("--%s=%s", flag, value); }

// The leading arguments go first because they route the call to this program when another tool
// starts it. Callers append their own afterwards.
AuthInfo::ExecConfig ExecEntry(const std::string& command, const std::vector<std::string>& leading_args) {
  AuthInfo::ExecConfig exec;
  exec.APIVersion = kExecAPIVersion;
  exec.Command = command;
  exec.Args = leading_args;
  return exec;
}
}  // namespace

Result<KubeConfigEdit> OpenKubeConfig(const std::string& path, std::chrono::milliseconds lock_wait) {
  const platform::kubeconfig::PathOptions opts = platform::kubeconfig::DefaultPathOptions(path);
  // Held from load to write: a writer that loaded before another wrote would
  // otherwise put back the entries the other one had just changed.
  auto locks = platform::kubeconfig::Locks::Acquire(opts, lock_wait);
  if (!locks) return Errorf("unable to modify config: %v", locks.error());
  // The locks move into the edit and so outlast this function. A caller should not keep the edit
  // longer than it needs, since other writers wait for it.
  auto edit = KubeConfigEdit::Load(opts, std::move(*locks));
  if (!edit) return Errorf("unable to get starting configuration: %v", edit.error());
  return edit;
}

// A null entry is refused before the lock is taken, so that failure leaves the file alone. The
// lock is waited for with the default limit of OpenKubeConfig.
Result<> detail::ModifyKubeConfig(const KubeConfigInfo& info, const AuthInfo* authInfo) {
  if (authInfo == nullptr) return ErrAuthInfoUndefined;
  auto edit = OpenKubeConfig(info.KubeConfigPath);
  if (!edit) return edit.error();
  edit->Apply(info, *authInfo);
  if (auto w = edit->Write(); !w) return Errorf("unable to modify config: %v", w.error());
  return {};
}

Result<> ValidateOutConfig(const OIDCOutConfig& cfg) {
  using platform::Error;
  if (cfg.IssuerURL.empty()) return Error("missing 'IssuerURL' field in out config");
  if (cfg.ClientID.empty()) return Error("missing 'ClientID' field in out config");
  if (cfg.RawIDToken.empty()) return Error("missing 'RawIDToken' field in out config");
  // Presence is tested before the token's fields are read, here and in the access token test
  // further down.
  if (!cfg.OAuth2Token) return Error("missing 'OAuth2Token' field in out config");
  if (cfg.OAuth2Token->RefreshToken.empty()) {
    return Error("missing 'RefreshToken' field in 'OAuth2Token' in out config");
  }
  // This is the condition under which AuthInfoOIDC picks the legacy form. That form runs no
  // command and leaves out an empty client secret, so the remaining rules do not apply to it.
  if (!cfg.EnableAccessToken && cfg.TokenCacheKey.empty()) return {};
  if (cfg.EnableAccessToken && cfg.OAuth2Token->AccessToken.empty()) {
    return Error("missing 'AccessToken' field in 'OAuth2Token' in out config");
  }
  if (cfg.CommandName.empty()) return Error("missing 'CommandName' field in out config");
  // The arguments' form needs the secret there; a cached session keeps it (or its
  // absence, for a public client) in its record.
  if (cfg.ClientSecret.empty() && cfg.TokenCacheKey.empty()) {
    return Error("missing 'ClientSecret' field in out config");
  }
  return {};
}

std::vector<std::string> detail::CreateCachedArguments(const OIDCOutConfig& cfg) {
  std::vector<std::string> args = {
      "token",
      "--type=oidc",
      Arg("token-cache", cfg.TokenCacheKey),
      Arg("idp-issuer-url", cfg.IssuerURL),
      Arg("client-id", cfg.ClientID),
      Arg("user", cfg.User),
  };
  // Left out when empty, so that the command does not receive a cluster flag without a value.
  if (!cfg.ClusterName.empty()) args.push_back(Arg("cluster", cfg.ClusterName));
  return args;
}

std::vector<std::string> detail::CreateArguments(const OIDCOutConfig& cfg) {
  // Lets the arguments be built from a config that was not validated: without a token, the refresh
  // token flag is simply empty.
  static const oidc::Token kNoToken;
  const oidc::Token& tok = cfg.OAuth2Token ? *cfg.OAuth2Token : kNoToken;
  std::vector<std::string> args = {
      "token",
      "--type=oidc",
      Arg("id-token", cfg.RawIDToken),
      Arg("client-id", cfg.ClientID),
      Arg("client-secret", cfg.ClientSecret),
      Arg("idp-issuer-url", cfg.IssuerURL),
      Arg("refresh-token", tok.RefreshToken),
      Arg("user", cfg.User),
  };
  if (!cfg.KubeConfigPath.empty()) args.push_back(Arg("kubeconfig-path", cfg.KubeConfigPath));
  if (!cfg.IDPCACert.empty()) args.push_back(Arg("idp-certificate-authority-data", cfg.IDPCACert));
  // Through AuthInfoOIDC this holds whenever this form is used; the test matters to code that
  // calls CreateArguments directly.
  if (cfg.EnableAccessToken) {
    args.push_back(Arg("access-token", tok.AccessToken));
    // A zero expiry means none is known, and the flag is omitted. Otherwise it is rounded down to
    // whole seconds, so the stored time is never later than the real one: 1700000000.9 becomes
    // 1700000000.
    if (!platform::IsZero(tok.Expiry)) {
      const auto secs = std::chrono::floor<std::chrono::seconds>(tok.Expiry.time_since_epoch()).count();
      args.push_back(platform::Sprintf("--%s=%d", "access-token-expiry", secs));
    }
  }
  return args;
}

namespace {

AuthInfo PopulateAuthInfo(const OIDCOutConfig& cfg) {
  AuthInfo info;
  AuthInfo::ExecConfig exec = ExecEntry(cfg.CommandName, cfg.CommandArgs);
  // A cache key decides the form even when EnableAccessToken is set too. The list is a temporary
  // that lives until the loop ends, so its strings can be moved out.
  for (auto& a : cfg.TokenCacheKey.empty() ? detail::CreateArguments(cfg) : detail::CreateCachedArguments(cfg)) {
    exec.Args.push_back(std::move(a));
  }
  info.Exec = std::move(exec);
  return info;
}

// The auth provider block that kubectl handles itself, so no command is stored. The CA and the
// client secret are written only when given; the other keys are present even when empty.
AuthInfo PopulateAuthInfoLegacy(const OIDCOutConfig& cfg) {
  AuthInfo::AuthProviderConfig provider{"oidc", {}};
  auto& c = provider.Config;
  c.emplace_back("idp-issuer-url", cfg.IssuerURL);
  c.emplace_back("client-id", cfg.ClientID);
  c.emplace_back("refresh-token", cfg.OAuth2Token ? cfg.OAuth2Token->RefreshToken : "");
  c.emplace_back("id-token", cfg.RawIDToken);
  if (!cfg.IDPCACert.empty()) c.emplace_back("idp-certificate-authority-data", cfg.IDPCACert);
  if (!cfg.ClientSecret.empty()) c.emplace_back("client-secret", cfg.ClientSecret);
  AuthInfo info;
  info.AuthProvider = std::move(provider);
  return info;
}

}  // namespace

// With both settings unset the entry is the legacy block; either one alone is enough for an exec
// entry.
AuthInfo detail::AuthInfoOIDC(const OIDCOutConfig& cfg) {
  return cfg.EnableAccessToken || !cfg.TokenCacheKey.empty() ? PopulateAuthInfo(cfg) : PopulateAuthInfoLegacy(cfg);
}

Result<> ModifyOIDCKubeConfig(const OIDCOutConfig& cfg) {
  if (auto v = ValidateOutConfig(cfg); !v) {
    return Errorf("invalid OIDCOutConfig when creating kubeconfig: %v", v.error());
  }
  const AuthInfo info = detail::AuthInfoOIDC(cfg);
  // The config is passed as its KubeConfigInfo base, which says where to write; the credentials
  // travel only in the AuthInfo.
  if (auto w = detail::ModifyKubeConfig(cfg, &info); !w) return Errorf("unable to create kubeconfig: %v", w.error());
  return {};
}

// A failed validation leaves the edit untouched. On success nothing is saved until the caller
// writes the edit.
Result<> ApplyOIDCKubeConfig(const OIDCOutConfig& cfg, KubeConfigEdit& edit) {
  if (auto v = ValidateOutConfig(cfg); !v) {
    return Errorf("invalid OIDCOutConfig when creating kubeconfig: %v", v.error());
  }
  edit.Apply(cfg, detail::AuthInfoOIDC(cfg));
  return {};
}

Result<> ModifyLDAPKubeConfig(const LDAPUserCreds& creds) {
  if (creds.BearerToken.empty()) {
    // Wrapped with %w so that callers can still recognise the cause.
    return Errorf("invalid LDAP credentials when editing kubeconfig: %w", ErrBearerTokenNotPresent);
  }
  AuthInfo info;
  // The token itself is stored, with no command to renew it, so a new login is needed once it
  // expires.
  info.Token = creds.BearerToken;
  if (auto w = detail::ModifyKubeConfig(creds, &info); !w) return Errorf("unable to edit kubeconfig: %w", w.error());
  return {};
}

// Stores no token: kubectl runs the command to get one. The subcommand has to follow the leading
// arguments, as in: bramble kestrel auth token --cluster=c1 --aws-sts-region=eu-west-1 --type=aws.
Result<> ModifyAWSKubeConfig(const AWSConfig& cfg) {
  if (cfg.CommandName.empty()) {
    return Errorf("invalid AWS configuration when editing kubeconfig: %w", ErrCommandNameNotPresent);
  }
  AuthInfo::ExecConfig exec = ExecEntry(cfg.CommandName, cfg.CommandArgs);
  exec.Args.push_back("token");
  exec.Args.push_back(Arg("cluster", cfg.ClusterName));
  exec.Args.push_back(Arg("aws-sts-region", cfg.Region));
  exec.Args.push_back("--type=aws");
  AuthInfo info;
  info.Exec = std::move(exec);
  if (auto w = detail::ModifyKubeConfig(cfg, &info); !w) return Errorf("unable to edit kubeconfig: %w", w.error());
  return {};
}

}  // namespace entries
