/*
 * Turns a bearer token or a credential plugin command into a kubeconfig user entry and merges it
 * into the person's kubeconfig. Both kinds of credentials are validated first, so a missing field
 * fails before a lock is taken or a file is loaded. Each kind then fills an AuthInfo and hands it
 * to one shared step, which locks, loads, applies and writes in that order.
 */
#include "gatehouse/kubeconfig.h"

#include <optional>
#include <utility>

#include "platform/base/format.h"

namespace gatehouse {

using platform::Error;
using platform::Errorf;
using platform::Result;
using platform::kubeconfig::AuthInfo;
using platform::kubeconfig::Config;
using platform::kubeconfig::KubeConfigEdit;

const Error ErrMissingExecCommand("missing command to execute credential plugin");
const Error ErrMissingInstallHint("missing credential plugin installation hint");

namespace {

constexpr std::string_view kExecAPIVersion = "client.authentication.k8s.io/v1";

}  // namespace

Result<> UserTokenCreds::validate() const {
  // Presence is the whole check: a malformed or expired token passes.
  if (BearerToken.empty()) return Error("bearer token is not present");
  return {};
}

Result<Config> UserTokenCreds::ModifyKubeConfig() const {
  if (auto valid = validate(); !valid) {
    return Errorf("unable to modify kubeconfig as invalid Gatehouse user credentials found: %w", valid.error());
  }
  // The qualifier is needed: inside this member, the bare name would find the member itself.
  auto merged = detail::ModifyKubeConfig(
      *this, AuthInfo{.Token = BearerToken, .Exec = std::nullopt, .AuthProvider = std::nullopt});
  if (!merged) return Errorf("unable to modify kubeconfig: %w", merged.error());
  return merged;
}

Result<> UserExecCreds::validate() const {
  // With both fields empty, the missing command is the error reported.
  if (ExecCommand.empty()) return ErrMissingExecCommand;
  if (InstallHint.empty()) return ErrMissingInstallHint;
  return {};
}

Result<Config> UserExecCreds::ModifyKubeConfig() const {
  if (auto valid = validate(); !valid) return Errorf("unable to modify kubeconfig: %w", valid.error());
  // The plugin gets no environment and no cluster information: the audience argument
  // is all it needs.
  AuthInfo auth;
  auth.Exec.emplace();
  auth.Exec->APIVersion = kExecAPIVersion;
  auth.Exec->Command = ExecCommand;
  // One argument, not two: cluster "prod" gives "--audience=prod".
  auth.Exec->Args = {"--audience=" + ClusterName};
  auth.Exec->InstallHint = InstallHint;
  // The v1 exec API requires a mode; this one says the plugin does not use standard input.
  auth.Exec->InteractiveMode = "Never";
  auth.Exec->ProvideClusterInfo = false;
  auto merged = detail::ModifyKubeConfig(*this, auth);
  if (!merged) return Errorf("unable to modify kubeconfig: %w", merged.error());
  return merged;
}

Result<Config> detail::ModifyKubeConfig(const UserCreds& creds, const AuthInfo& auth) {
  const platform::kubeconfig::PathOptions opts = platform::kubeconfig::DefaultPathOptions(creds.KubeConfigPath);
  // Held from load to write, so that another writer's change in between is not put
  // back; a merge that is never written needs none and leaves no lock file behind.
  std::optional<platform::kubeconfig::Locks> locks;
  if (!creds.SkipConfigWrite) {
    auto acquired = platform::kubeconfig::Locks::Acquire(opts);
    if (!acquired) return Errorf("unable to lock kubeconfig: %w", acquired.error());
    locks = std::move(*acquired);
  }
  // The locks move into the edit here, so `locks` must not be used afterwards; the write below is
  // decided by SkipConfigWrite instead.
  auto edit = locks ? KubeConfigEdit::Load(opts, std::move(*locks)) : KubeConfigEdit::LoadUnlocked(opts);
  if (!edit) return Errorf("unable to get starting kubeconfig: %w", edit.error());
  edit->Apply(creds, auth);
  if (!creds.SkipConfigWrite) {
    // Returned without a prefix because both callers add theirs.
    if (auto written = edit->Write(); !written) return written.error();
  }
  return std::move(*edit).TakeConfig();
}

}  // namespace gatehouse
