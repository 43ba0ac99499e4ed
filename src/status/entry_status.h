// What the kubeconfig's entries say of the person's logins, read from the kubeconfig and
// the token cache alone: for each context, the kind of entry its user has, whom the ID
// token names (its claims, unverified), when the credential expires, whether a refresh
// token is held and which other contexts share the session. Nobody is contacted and
// nothing is written; no token, refresh token or client secret is kept in the records.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/base/timefmt.h"
#include "platform/kubeconfig/kubeconfig.h"
#include "platform/yaml/yaml.h"
#include "tokencache/session.h"

namespace status {

using platform::Time;

// The kinds of user entry, by what wrote them.
enum class Form {
  kOIDCArguments,      // exec entry of this program; the tokens in its arguments
  kOIDCAuthProvider,   // `auth-provider: {name: oidc}`; the tokens in its config
  kOIDCTokenCache,     // exec entry of this program naming a session of the token cache
  kAWS,                // exec entry of this program making AWS tokens
  kBearerToken,        // a static `token:` (a centralized login's, or an LDAP login's)
  kCentralizedPlugin,  // exec entry of the centralized login's plugin (`--audience=CLUSTER`)
  kExecPlugin,         // any other exec entry
  kOther,              // a client certificate, a password, another auth-provider, nothing
  kMissingUser,        // the context names a user entry no file of the kubeconfig has
};

// The form's name in `status -o json` ("oidc-arguments", "aws", ...).
std::string_view FormName(Form form);
// The form as the listing for people describes it.
std::string_view FormDescription(Form form);

// Whom a token names, as its claims say: nobody has checked its signature.
struct Identity {
  std::string Issuer;   // iss
  std::string Subject;  // sub
  std::string Email;    // email
  std::vector<std::string> Groups;
  std::size_t GroupsLeftOut = 0;  // groups beyond kMaxGroups
};

// Another context whose credential is the same session.
struct SharedContext {
  std::string Context;
  std::string Cluster;
};

struct SessionShare {
  std::string Key;  // the token cache's record; empty for the kubeconfig's own forms
  std::vector<SharedContext> SharedWith;
};

struct ContextStatus {
  std::string Context;
  std::string Cluster;
  std::string User;
  bool Current = false;
  Form Kind = Form::kOther;
  std::string Command;    // the exec entry's command; empty for other entries
  std::string IssuerURL;  // the OIDC forms: the provider and client the entry names
  std::string ClientID;
  std::string AWSCluster;  // kAWS: the cluster and region the token is signed for
  std::string AWSRegion;
  std::string Audience;  // kCentralizedPlugin
  std::optional<Identity> Who;
  Time Expiry = platform::kZeroTime;  // zero: none known
  bool RefreshTokenHeld = false;
  std::optional<SessionShare> SharedSession;  // the OIDC forms
  std::vector<std::string> Notes;             // what the person should know, one sentence each
};

struct Report {
  std::string CurrentContext;
  std::vector<ContextStatus> Contexts;
};

// The contexts of `kubeconfig` in file order, or only those whose cluster is `cluster`
// when it is given. The sessions of the token cache are read from `store` (never
// written); a null store is one that cannot be reached, `store_error` says why.
Report ReadStatus(const platform::kubeconfig::Config& kubeconfig, const tokencache::Store* store,
                  std::string_view store_error, std::string_view cluster = {});

// Bounds on what is read of a token and shown of its claims.
inline constexpr std::size_t kMaxTokenBytes = 256 << 10;
inline constexpr std::size_t kMaxClaimBytes = 256;
inline constexpr std::size_t kMaxGroups = 64;

namespace detail {

// What a user entry's body says, without the context around it (Context, Cluster, User,
// Current and SharedSession stay empty).
ContextStatus EntryStatus(const platform::yaml::Node& user, const tokencache::Store* store,
                          std::string_view store_error);

// The identity a token's claims name, each claim cut to kMaxClaimBytes.
Identity IdentityOf(const nlohmann::json& claims);

}  // namespace detail

}  // namespace status
