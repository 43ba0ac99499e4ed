/*
 * Gathers login sessions from kubeconfig user entries and, when logging out of everything, from
 * the token cache too, then ends them one by one. Cached sessions whose record is already gone are
 * dropped first. For the rest, the refresh token is revoked at the provider and the cache record
 * removed; tokens held in the kubeconfig itself are stripped in one edit at the end. A failed
 * revocation is counted and the loop goes on, but an unreachable cache or a record that cannot be
 * removed ends the run before that edit.
 */
#include "login/logout.h"

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "clientconfig/load.h"
#include "entries/kubeconfig_entries.h"
#include "oidc/provider.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/kubeconfig/kubeconfig.h"
#include "tokencache/discovery.h"
#include "tokencache/session.h"

namespace login {

using entries::OpenKubeConfig;
using oidc::NewCachedProvider;
using oidc::RevokeToken;

using platform::Error;
using platform::Errorf;
using platform::Result;
using platform::yaml::Node;

namespace {

// The arguments of an exec entry's `token` that carry tokens.
const std::set<std::string, std::less<>> kTokenArgs = {"id-token", "refresh-token", "access-token",
                                                       "access-token-expiry"};
// The keys of an oidc auth-provider's config that carry tokens.
const std::set<std::string, std::less<>> kTokenKeys = {"id-token", "refresh-token"};

// A session found in the kubeconfig or the cache, with what revoking it needs.
struct RevocableSession {
  std::string user;       // the kubeconfig user entry, when there is one
  std::string cache_key;  // set for a cached session
  // For a cached session these are replaced by the record's values once it is read; otherwise they
  // hold what the kubeconfig entry says.
  std::string issuer, client_id, client_secret, refresh_token, idp_ca;
};

// A missing node, a non-scalar and text that cannot be read all give an empty string, so callers
// treat absent and empty alike.
std::string Text(const Node* n) {
  if (n == nullptr || !n->IsScalar()) return {};
  auto t = n->AsText();
  return t ? *t : std::string();
}

// What a user entry says of its session, when it is one of the forms this program writes.
std::optional<RevocableSession> SessionOf(const std::string& user, const Node& body) {
  RevocableSession s;
  s.user = user;
  // An exec block decides the matter: if it is not of the expected form, the entry has no session,
  // even when an auth-provider stands beside it.
  if (const Node* exec = body.Find("exec")) {
    const Node* args = exec->Find("args");
    if (args == nullptr || !args->IsSequence()) return std::nullopt;
    std::map<std::string, std::string, std::less<>> flags;
    bool oidc = false;
    for (const Node& arg : args->items()) {
      const std::string a = Text(&arg);
      oidc = oidc || a == "--type=oidc";
      // The first '=' splits, so "--client-id=a=b" gives client-id and "a=b". The "--" prefix puts
      // eq at 2 or more, so eq - 2 cannot wrap around. When a flag is repeated, emplace keeps the
      // first value.
      if (const auto eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
        flags.emplace(a.substr(2, eq - 2), a.substr(eq + 1));
      }
    }
    if (!oidc) return std::nullopt;
    // Indexing the map gives an empty string for a flag that was not passed, so no lookup here can
    // fail.
    s.cache_key = flags["token-cache"];
    s.issuer = flags["idp-issuer-url"];
    s.client_id = flags["client-id"];
    s.client_secret = flags["client-secret"];
    s.refresh_token = flags["refresh-token"];
    s.idp_ca = flags["idp-certificate-authority-data"];
    // An entry whose tokens are gone (logged out before) has no session left.
    if (s.cache_key.empty() && s.refresh_token.empty() && flags["id-token"].empty()) return std::nullopt;
    return s;
  }
  if (const Node* provider = body.Find("auth-provider");
      provider != nullptr && Text(provider->Find("name")) == "oidc") {
    const Node* config = provider->Find("config");
    if (config == nullptr) return std::nullopt;
    s.issuer = Text(config->Find("idp-issuer-url"));
    s.client_id = Text(config->Find("client-id"));
    s.client_secret = Text(config->Find("client-secret"));
    s.refresh_token = Text(config->Find("refresh-token"));
    s.idp_ca = Text(config->Find("idp-certificate-authority-data"));
    // This form never sets cache_key, which is how LogoutMain later knows that the tokens must be
    // taken out of the kubeconfig.
    if (s.refresh_token.empty() && Text(config->Find("id-token")).empty()) return std::nullopt;
    return s;
  }
  return std::nullopt;
}

// What became of a session's refresh token.
enum class Revocation { kNothingToRevoke, kRevoked, kNoEndpoint };

// Revokes the session's refresh token at its provider.
Result<Revocation> Revoke(const RevocableSession& s, tokencache::DiscoveryCache* cache) {
  // Returning first means a session without a refresh token contacts no provider and cannot fail
  // here.
  if (s.refresh_token.empty()) return Revocation::kNothingToRevoke;
  // The provider's CA has to be added before discovery, which may already need it to connect.
  if (auto trusted = clientconfig::AddCertToTrustedRoot(s.idp_ca, "IDP"); !trusted) return trusted.error();
  auto provider = NewCachedProvider(s.issuer, cache);
  if (!provider) return Errorf("unable to reach the provider %s: %v", s.issuer, provider.error());
  // A provider without a revocation endpoint is a result, not an error, so it does not add to the
  // failure count in LogoutMain.
  if (provider->provider.RevocationURL.empty()) return Revocation::kNoEndpoint;
  auto revoked = RevokeToken(provider->provider, s.client_id, s.client_secret, s.refresh_token, "refresh_token");
  if (!revoked) return revoked.error();
  return Revocation::kRevoked;
}

}  // namespace

// Edits a copy and returns it; the caller's node stays as it was until SetUser stores the result.
Node detail::WithoutTokens(const Node& user) {
  Node body = user;
  if (Node* exec = body.Find("exec")) {
    if (Node* args = exec->Find("args"); args != nullptr && args->IsSequence()) {
      std::vector<Node> kept;
      for (const Node& arg : args->items()) {
        const std::string a = Text(&arg);
        const auto eq = a.find('=');
        // In "--id-token=abc" the '=' is at index 10, so substr(2, 8) is "id-token" and the
        // argument is dropped. Arguments such as "--client-id=x" stay, so the entry keeps its
        // provider settings.
        if (a.starts_with("--") && eq != std::string::npos && kTokenArgs.contains(a.substr(2, eq - 2))) continue;
        kept.push_back(arg);
      }
      args->items() = std::move(kept);
    }
  }
  if (Node* provider = body.Find("auth-provider")) {
    if (Node* config = provider->Find("config")) {
      for (const auto& key : kTokenKeys) config->Remove(key);
    }
  }
  return body;
}

Result<> LogoutMain(std::ostream& out, const LogoutOptions& opts) {
  // Both sides are equal when neither option is given (true == true) and when both are (false ==
  // false), so only exactly one of them passes.
  if (opts.Cluster.empty() == !opts.All) return Error("name the cluster to log out of with --cluster, or use --all");
  const platform::kubeconfig::PathOptions paths = platform::kubeconfig::DefaultPathOptions(opts.KubeConfig);
  auto kubeconfig = platform::kubeconfig::LoadLocked(paths);
  if (!kubeconfig) return Errorf("unable to read the kubeconfig: %v", kubeconfig.error());

  // The users whose sessions end: those of the cluster's contexts, or every user.
  std::vector<std::string> users;
  if (opts.All) {
    users = kubeconfig->UserNames();
  } else {
    for (const std::string& name : kubeconfig->ContextNames()) {
      const Node* context = kubeconfig->Context(name);
      if (context == nullptr || Text(context->Find("cluster")) != opts.Cluster) continue;
      const std::string user = Text(context->Find("user"));
      // Several contexts of a cluster can share one user; listing it once keeps its session from
      // being revoked twice.
      if (!user.empty() && std::find(users.begin(), users.end(), user) == users.end()) users.push_back(user);
    }
  }
  std::vector<RevocableSession> sessions;
  std::set<std::string> keys;
  for (const std::string& user : users) {
    const Node* body = kubeconfig->User(user);
    if (body == nullptr) continue;
    if (std::optional<RevocableSession> s = SessionOf(user, *body)) {
      // Two user entries can name the same cached session, and only the first is kept. Sessions
      // without a cache key skip this check, as each belongs to its own entry.
      if (!s->cache_key.empty() && !keys.insert(s->cache_key).second) continue;
      sessions.push_back(std::move(*s));
    }
  }
  // A failure here is not returned yet: it matters only if a cached session turns up, so sessions
  // kept in the kubeconfig can still be ended.
  auto store = tokencache::DefaultStore();
  if (opts.All && store) {
    // Sessions no kubeconfig entry names any more end too.
    if (auto all = (*store)->Keys()) {
      for (const std::string& key : *all) {
        // The set already holds the keys found through user entries, so only sessions that no
        // entry named are added. They carry just the key; the main loop fills in the rest from the
        // record.
        if (!keys.insert(key).second) continue;
        RevocableSession s;
        s.cache_key = key;
        sessions.push_back(std::move(s));
      }
    }
  }
  // A cached session whose record is gone has ended already.
  std::erase_if(sessions, [&](const RevocableSession& s) {
    // Without a cache key the tokens sit in the kubeconfig, so there is no record to look for.
    if (s.cache_key.empty()) return false;
    auto record = store ? (*store)->Read(s.cache_key) : Result<tokencache::Session>(store.error());
    // Only ErrNoSession drops a session. A record that fails to read for another reason stays in
    // the list, so its removal is still attempted.
    return !record && platform::Is(record.error(), tokencache::ErrNoSession);
  });
  if (sessions.empty()) {
    out << (opts.All ? std::string("No login sessions found.\n")
                     : platform::Sprintf("No login sessions found for cluster %s.\n", opts.Cluster));
    return {};
  }

  // The discovery cache is optional: when it cannot be had, Revoke is handed a null pointer
  // instead.
  std::optional<tokencache::DiscoveryCache> discovery;
  if (auto found = tokencache::DefaultDiscoveryCache()) discovery = std::move(*found);
  int failed = 0;
  std::vector<std::string> legacy;
  for (RevocableSession& s : sessions) {
    if (!s.cache_key.empty()) {
      if (!store) return Errorf("unable to reach the token cache: %v", store.error());
      auto record = (*store)->Read(s.cache_key);
      // The record wins over the entry's arguments, except for the user name, which is taken from
      // it only when no kubeconfig entry supplied one. If the read fails, the values from the
      // arguments stand.
      if (record) {
        s.issuer = record->ID.Issuer;
        s.client_id = record->ID.ClientID;
        s.client_secret = record->ClientSecret;
        s.refresh_token = record->RefreshToken;
        s.idp_ca = record->IDPCACert;
        if (s.user.empty()) s.user = record->ID.User;
      }
    } else {
      legacy.push_back(s.user);
    }
    const std::string who = platform::Sprintf("%s at %s", platform::Printable(s.user.empty() ? "?" : s.user),
                                              platform::Printable(s.issuer.empty() ? "?" : s.issuer));
    // The outcome is held until the record is removed, so a provider that cannot be reached does
    // not keep the session on this machine.
    auto revoked = Revoke(s, discovery ? &*discovery : nullptr);
    if (!s.cache_key.empty()) {
      if (auto removed = (*store)->Remove(s.cache_key); !removed) {
        return Errorf("unable to remove the cached session of %s: %v", who, removed.error());
      }
    }
    if (revoked) {
      // The empty text covers a session that had no refresh token: it is reported as logged out
      // with nothing said of revocation.
      const char* told = *revoked == Revocation::kRevoked ? "; the refresh token is revoked"
                         : *revoked == Revocation::kNoEndpoint
                             ? "; the provider offers no revocation, so its refresh token stays valid until it expires"
                             : "";
      out << platform::Sprintf("Logged out %s%s.\n", who, std::string(told));
    } else {
      ++failed;
      out << platform::Sprintf("Logged out %s here, but the refresh token was not revoked: %s\n", who,
                               platform::Printable(revoked.error().Message()));
    }
  }

  // The tokens of the kubeconfig's own sessions go once the provider has been asked:
  // kubectl's lock is held for the edit alone.
  if (!legacy.empty()) {
    auto edit = OpenKubeConfig(opts.KubeConfig);
    if (!edit) return Errorf("unable to remove the tokens from the kubeconfig: %v", edit.error());
    for (const std::string& user : legacy) {
      // Entries are looked up again in the newly opened config, which may have changed while the
      // providers were asked; a user no longer there is skipped.
      if (const Node* body = edit->config().User(user)) edit->SetUser(user, detail::WithoutTokens(*body));
    }
    if (auto written = edit->Write(); !written) {
      return Errorf("unable to remove the tokens from the kubeconfig: %v", written.error());
    }
  }
  // Checked last so that failed revocations do not stop the kubeconfig edit. With three sessions
  // and one failure, all three are reported and the returned error counts 1.
  if (failed > 0)
    return Errorf("%d refresh token(s) could not be revoked; they stay valid at the provider until they expire",
                  failed);
  return {};
}

}  // namespace login
