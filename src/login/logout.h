// `logout`: ends the person's login sessions of a cluster, or all of them. A cached
// session's record goes; a session whose tokens sit in a kubeconfig entry (the exec
// entry's arguments, or the `oidc` auth-provider form) loses its tokens there. Either
// way its refresh token is revoked at the provider's revocation endpoint when discovery
// names one; a failure to revoke is reported, and the local removal happens anyway.
#pragma once

#include <ostream>
#include <string>

#include "platform/base/error.h"
#include "platform/yaml/yaml.h"

namespace login {

struct LogoutOptions {
  std::string Cluster;     // the sessions of the contexts of this cluster
  bool All = false;        // every cached session and every entry of ours
  std::string KubeConfig;  // empty: the standard search
};

platform::Result<> LogoutMain(std::ostream& out, const LogoutOptions& opts);

namespace detail {

// A user entry's body without the tokens of the forms this program writes: the token
// arguments of an exec entry, the id-token and refresh-token of an oidc auth-provider.
platform::yaml::Node WithoutTokens(const platform::yaml::Node& user);

}  // namespace detail

}  // namespace login
