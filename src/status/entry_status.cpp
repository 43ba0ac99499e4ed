/*
 * Turns each context of the kubeconfig into a status record, by sorting its user entry by shape
 * and decoding the token it leads to. ReadStatus walks the contexts, EntryStatus picks the reader
 * for the entry, and the readers fill in one ContextStatus passed down by reference. Trouble with
 * an entry becomes a note in its record instead of an error, so one bad entry does not hide the
 * others. Shared sessions are matched once every record exists, and the cluster filter is applied
 * after that.
 */
#include "status/entry_status.h"

#include <charconv>
#include <map>
#include <span>

#include <nlohmann/json.hpp>

#include "platform/base/executable.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "token/cached_token.h"
#include "token/oidc_token.h"

namespace status {

using platform::Sprintf;
using platform::yaml::Node;

namespace {

using Flags = std::map<std::string, std::string, std::less<>>;

// A scalar's text; "" for anything else.
std::string ScalarText(const Node* n) {
  // Null is accepted so that the result of Find can be passed straight in; a missing key then
  // reads like an empty one.
  if (n == nullptr || !n->IsScalar()) return {};
  auto text = n->AsText();
  return text ? *text : std::string();
}

// A path without a slash is returned whole; "/usr/local/bin/bramble" gives "bramble".
std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// An absent flag and one with an empty value look the same to the callers, which test only for
// emptiness.
std::string FlagOf(const Flags& flags, std::string_view name) {
  auto it = flags.find(name);
  return it == flags.end() ? std::string() : it->second;
}

// The flags of `token` as its parser reads them: "--name=value" or "--name value", the
// last of a repeated flag winning.
Flags TokenFlags(std::span<const std::string> args) {
  Flags flags;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Positional words and a bare "--" are passed over.
    if (!a.starts_with("--") || a.size() == 2) continue;
    if (const std::size_t eq = a.find('='); eq != std::string::npos) {
      // Split at the first '=', so that a value may hold more of them: "--cluster=a=b" sets
      // cluster to "a=b".
      flags[a.substr(2, eq - 2)] = a.substr(eq + 1);
    } else if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
      // The value is consumed together with its flag. A next word that starts with "--" is left to
      // be a flag itself: "--token-cache --cluster dev" gives an empty token-cache and the cluster
      // "dev".
      flags[a.substr(2)] = args[++i];
    } else {
      flags[a.substr(2)] = "";
    }
  }
  return flags;
}

// Where the arguments of this program's `token` start in an exec entry's arguments:
// after "token" when the command is this program (at any path: another install of it
// wrote entries too), or the bramble tool that reaches it through "kestrel auth".
std::optional<std::size_t> TokenArgsStart(const std::string& command, const std::vector<std::string>& args) {
  // Index at which the word "token" must stand. For "bramble kestrel auth token --type oidc" it is
  // 2 and the flags start at 3; for a direct command it is 0 and they start at 1.
  std::size_t start = 0;
  if (BaseName(command) == "bramble") {
    if (args.size() < 2 || args[0] != "kestrel" || args[1] != "auth") return std::nullopt;
    start = 2;
  } else if (BaseName(command) != "kubectl-kestrel" && !platform::executable::LeadsToSelf(command)) {
    return std::nullopt;
  }
  if (args.size() <= start || args[start] != "token") return std::nullopt;
  return start + 1;
}

// The identity and the expiry of an OIDC credential from its ID token; `access_expiry`
// is that of its access token where `token` counts it (the earlier of the two is the
// credential's).
void ReadIDToken(ContextStatus& st, std::string_view id_token, platform::Time access_expiry) {
  // The bound is checked before any decoding, so an oversized value costs no parsing. A token of
  // exactly kMaxTokenBytes is still read; the shift by 10 turns bytes into KiB for the note.
  if (id_token.size() > kMaxTokenBytes) {
    st.Notes.push_back(Sprintf("the ID token is longer than %d KiB and was not read", kMaxTokenBytes >> 10));
    return;
  }
  auto claims = token::detail::ClaimsFromIDToken(id_token);
  if (!claims) {
    st.Notes.push_back(Sprintf("the ID token cannot be read: %v", claims.error()));
    return;
  }
  // Set before the expiry is worked out, so a token whose expiry cannot be read still shows whom
  // it names.
  st.Who = detail::IdentityOf(*claims);
  auto expiry = token::detail::ExecCredentialStatusExp(id_token, access_expiry);
  if (!expiry) {
    st.Notes.push_back(Sprintf("the credential's expiry cannot be read: %v", expiry.error()));
    return;
  }
  st.Expiry = *expiry;
}

// The command that logs the person in again, as `token` names it.
std::string LoginCommand(const Flags& flags, bool token_cache) {
  // Repeats the cluster and user of the entry, so that the suggested login is for the same ones.
  // For the cluster "dev" with the cache: "kubectl kestrel login --cluster dev --token-cache".
  std::string command = "kubectl kestrel login";
  if (const std::string cluster = FlagOf(flags, "cluster"); !cluster.empty()) command += " --cluster " + cluster;
  if (const std::string user = FlagOf(flags, "user"); !user.empty()) command += " --user " + user;
  return token_cache ? command + " --token-cache" : command;
}

void ReadCachedSession(ContextStatus& st, const Flags& flags, const tokencache::Store* store,
                       std::string_view store_error) {
  const std::string key = FlagOf(flags, "token-cache");
  // Set before the store is consulted, so contexts that name the same key are still matched when
  // the cache or the record cannot be read.
  st.SharedSession = SessionShare{key, {}};
  if (store == nullptr) {
    st.Notes.push_back(Sprintf("the token cache cannot be read: %s", store_error));
    return;
  }
  auto session = store->Read(key);
  if (!session) {
    // A missing record is what a logout leaves behind, so it gets the login command; other
    // failures are reported with their own text.
    if (platform::Is(session.error(), tokencache::ErrNoSession)) {
      st.Notes.push_back("no cached login session under this key (logged out?); log in again: " +
                         LoginCommand(flags, true));
    } else {
      st.Notes.push_back(Sprintf("the cached login session cannot be read: %v", session.error()));
    }
    return;
  }
  // The settings `token` runs with: the access token's expiry counts only for the combo.
  const token::TokenOIDCConfig cfg = token::detail::ConfigOf(*session);
  // Recorded ahead of the ID token check, whose early return would otherwise leave it false for a
  // session that holds a refresh token.
  st.RefreshTokenHeld = !cfg.refreshToken.empty();
  if (cfg.idToken.empty()) {
    st.Notes.push_back("the cached session holds no ID token; log in again: " + LoginCommand(flags, true));
    return;
  }
  ReadIDToken(st, cfg.idToken, cfg.accessTokenExpiryTime);
}

void ReadArgumentsForm(ContextStatus& st, const Flags& flags) {
  st.RefreshTokenHeld = !FlagOf(flags, "refresh-token").empty();
  // The empty key marks a session kept in the kubeconfig itself, which SameSession then matches by
  // user entry.
  st.SharedSession = SessionShare{};
  platform::Time access_expiry = platform::kZeroTime;
  if (const std::string secs = FlagOf(flags, "access-token-expiry"); !secs.empty()) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(secs.data(), secs.data() + secs.size(), n);
    // The whole text has to be a number: "12x" parses as 12 but stops before the x, and a value
    // too large for 64 bits sets ec.
    if (ec != std::errc() || end != secs.data() + secs.size()) {
      st.Notes.push_back("--access-token-expiry is not a number: kubectl's runs of token fail");
      return;
    }
    // Zero stands for no expiry given and leaves access_expiry at kZeroTime.
    if (n != 0) access_expiry = token::FromUnixSeconds(n);
  }
  const std::string id_token = FlagOf(flags, "id-token");
  if (id_token.empty()) {
    st.Notes.push_back("the entry holds no ID token (logged out?); log in again: " + LoginCommand(flags, false));
    return;
  }
  ReadIDToken(st, id_token, access_expiry);
}

// Sorts an exec entry by its command and arguments alone; the command is not run. Entries that are
// not this program's `token` end at the first return, and the rest are told apart by their --type
// flag.
void ReadExec(ContextStatus& st, const Node& exec, const tokencache::Store* store, std::string_view store_error) {
  st.Command = ScalarText(exec.Find("command"));
  std::vector<std::string> args;
  if (const Node* list = exec.Find("args"); list != nullptr && list->IsSequence()) {
    // An argument that is not a scalar becomes "" instead of being dropped, which keeps the
    // positions TokenArgsStart relies on.
    for (const Node& arg : list->items()) args.push_back(ScalarText(&arg));
  }
  const std::optional<std::size_t> start = TokenArgsStart(st.Command, args);
  if (!start) {
    // The centralized login's plugin gets the cluster as its audience and nothing else.
    if (args.size() == 1 && args[0].starts_with("--audience=")) {
      st.Kind = Form::kCentralizedPlugin;
      // 11 is the length of "--audience=", so "--audience=dev" leaves "dev".
      st.Audience = args[0].substr(11);
      st.Notes.push_back("whom the plugin's credential names is known only when it runs");
    } else {
      st.Kind = Form::kExecPlugin;
      st.Notes.push_back("another program's credential: whom it names is known only when it runs");
    }
    return;
  }
  // TokenArgsStart also accepts the name kubectl-kestrel at a path that does not lead to the
  // running program; this note tells the reader so. The bramble tool is a known way in and gets no
  // note.
  if (BaseName(st.Command) != "bramble" && !platform::executable::LeadsToSelf(st.Command)) {
    st.Notes.push_back(Sprintf("the entry runs %s, which is not this program", st.Command));
  }
  // Only the words after "token" are parsed, so the subcommands before it cannot be taken for flag
  // values.
  const Flags flags = TokenFlags(std::span<const std::string>(args).subspan(*start));
  const std::string type = FlagOf(flags, "type");
  // No token is stored in such an entry, so Who and Expiry stay unset and a note says how to find
  // the identity.
  if (type == "aws") {
    st.Kind = Form::kAWS;
    st.AWSCluster = FlagOf(flags, "cluster");
    st.AWSRegion = FlagOf(flags, "aws-sts-region");
    st.Notes.push_back(
        "whom AWS knows you as is not known without asking AWS (aws sts get-caller-identity); each kubectl "
        "command gets a newly signed token");
    return;
  }
  if (type != "oidc") {
    // A missing --type lands here too, as an empty string.
    st.Kind = Form::kExecPlugin;
    st.Notes.push_back(Sprintf("the entry asks token for the type %q, which it does not make", type));
    return;
  }
  st.IssuerURL = FlagOf(flags, "idp-issuer-url");
  st.ClientID = FlagOf(flags, "client-id");
  // As `token` tells the forms apart: a session named, or the tokens in the arguments.
  if (!FlagOf(flags, "token-cache").empty()) {
    st.Kind = Form::kOIDCTokenCache;
    ReadCachedSession(st, flags, store, store_error);
    return;
  }
  st.Kind = Form::kOIDCArguments;
  ReadArgumentsForm(st, flags);
}

void ReadAuthProvider(ContextStatus& st, const Node& provider) {
  const std::string name = ScalarText(provider.Find("name"));
  if (name != "oidc") {
    st.Kind = Form::kOther;
    st.Notes.push_back(Sprintf("kubectl's auth-provider %q", name));
    return;
  }
  st.Kind = Form::kOIDCAuthProvider;
  st.SharedSession = SessionShare{};
  const Node* config = provider.Find("config");
  // Without a config mapping every field reads as "", and the entry ends with the same login note
  // as one whose ID token is gone.
  auto field = [config](std::string_view key) { return config != nullptr ? ScalarText(config->Find(key)) : ""; };
  st.IssuerURL = field("idp-issuer-url");
  st.ClientID = field("client-id");
  st.RefreshTokenHeld = !field("refresh-token").empty();
  const std::string id_token = field("id-token");
  if (id_token.empty()) {
    st.Notes.push_back("the entry holds no ID token (logged out?); log in again: kubectl kestrel login");
    return;
  }
  // kZeroTime passes on no access token expiry, so none from the config takes part in this form's
  // expiry.
  ReadIDToken(st, id_token, platform::kZeroTime);
}

void ReadBearerToken(ContextStatus& st, std::string_view bearer) {
  st.Kind = Form::kBearerToken;
  if (bearer.size() > kMaxTokenBytes) {
    st.Notes.push_back(Sprintf("the token is longer than %d KiB and was not read", kMaxTokenBytes >> 10));
    return;
  }
  // Failing to decode is ordinary here, since a bearer token may be opaque; the note replaces the
  // identity and the expiry stays unknown.
  auto claims = token::detail::ClaimsFromIDToken(bearer);
  if (!claims) {
    st.Notes.push_back("the token is not a JWT: whom it names is known only to the cluster");
    return;
  }
  st.Who = detail::IdentityOf(*claims);
  // Looked up separately from the claims, so a JWT without a readable expiry keeps its identity.
  if (auto expiry = token::detail::ExpirationFromIDToken(bearer)) {
    st.Expiry = *expiry;
  } else {
    st.Notes.push_back("the token names no expiry");
  }
}

// A claim as text: a string as it is, a number or a boolean as JSON writes it; cut to
// kMaxClaimBytes.
std::string ClaimText(const nlohmann::json& value) {
  // Stays empty for null, an array or an object. The number 42 becomes "42" and true becomes
  // "true".
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (value.is_number() || value.is_boolean()) {
    text = value.dump();
  }
  return platform::Excerpt(text, kMaxClaimBytes);
}

// Contexts share a session when their entries name the same record of the token cache,
// or are the same user entry of one of the kubeconfig's own forms.
bool SameSession(const ContextStatus& a, const ContextStatus& b) {
  if (!a.SharedSession || !b.SharedSession) return false;
  // As soon as one side has a key the keys must be equal, so a cached session never matches a
  // kubeconfig form, even under the same user name. Only two empty keys fall through to the user
  // entry.
  if (!a.SharedSession->Key.empty() || !b.SharedSession->Key.empty()) {
    return a.SharedSession->Key == b.SharedSession->Key;
  }
  return a.User == b.User;
}

}  // namespace

// These words go into the JSON output, where changing one changes what scripts read. With no
// default case a compiler can warn of a form left out; the last return covers a value outside the
// enum.
std::string_view FormName(Form form) {
  switch (form) {
    case Form::kOIDCArguments:
      return "oidc-arguments";
    case Form::kOIDCAuthProvider:
      return "oidc-auth-provider";
    case Form::kOIDCTokenCache:
      return "oidc-token-cache";
    case Form::kAWS:
      return "aws";
    case Form::kBearerToken:
      return "bearer-token";
    case Form::kCentralizedPlugin:
      return "centralized-plugin";
    case Form::kExecPlugin:
      return "exec-plugin";
    case Form::kOther:
      return "other";
    case Form::kMissingUser:
      return "missing-user";
  }
  return "other";
}

// Wording for the listing only, so it can be changed without touching the JSON output.
std::string_view FormDescription(Form form) {
  switch (form) {
    case Form::kOIDCArguments:
      return "OIDC login, the tokens in the entry's arguments";
    case Form::kOIDCAuthProvider:
      return "OIDC login, the tokens in the entry's oidc auth-provider";
    case Form::kOIDCTokenCache:
      return "OIDC login, the tokens in the token cache";
    case Form::kAWS:
      return "AWS";
    case Form::kBearerToken:
      return "static bearer token (a centralized login's or an LDAP login's)";
    case Form::kCentralizedPlugin:
      return "the centralized login's credential plugin";
    case Form::kExecPlugin:
      return "another credential plugin";
    case Form::kOther:
      return "another kind of credential";
    case Form::kMissingUser:
      return "no user entry";
  }
  return "";
}

Identity detail::IdentityOf(const nlohmann::json& claims) {
  Identity who;
  // A payload that is not an object yields an identity with every field empty.
  if (!claims.is_object()) return who;
  auto claim = [&claims](const char* key) {
    auto it = claims.find(key);
    return it == claims.end() ? std::string() : ClaimText(*it);
  };
  who.Issuer = claim("iss");
  who.Subject = claim("sub");
  who.Email = claim("email");
  auto add_group = [&who](const nlohmann::json& value) {
    // Other types are ignored altogether and do not add to GroupsLeftOut.
    if (!value.is_string() && !value.is_number()) return;
    // With 70 usable groups the first 64 are kept and GroupsLeftOut ends at 6.
    if (who.Groups.size() < kMaxGroups) {
      who.Groups.push_back(ClaimText(value));
    } else {
      ++who.GroupsLeftOut;
    }
  };
  if (auto groups = claims.find("groups"); groups != claims.end()) {
    if (groups->is_array()) {
      for (const nlohmann::json& group : *groups) add_group(group);
    } else {
      // A lone value such as "admins" is taken as a list of one.
      add_group(*groups);
    }
  }
  return who;
}

// The first match decides: an entry with both an exec mapping and a token is reported as exec. A
// key whose value is not a mapping, such as an empty `exec:`, falls through to the next test.
ContextStatus detail::EntryStatus(const Node& user, const tokencache::Store* store, std::string_view store_error) {
  ContextStatus st;
  if (const Node* exec = user.Find("exec"); exec != nullptr && exec->IsMapping()) {
    ReadExec(st, *exec, store, store_error);
    return st;
  }
  if (const Node* provider = user.Find("auth-provider"); provider != nullptr && provider->IsMapping()) {
    ReadAuthProvider(st, *provider);
    return st;
  }
  if (const std::string bearer = ScalarText(user.Find("token")); !bearer.empty()) {
    ReadBearerToken(st, bearer);
    return st;
  }
  st.Kind = Form::kOther;
  // From here on the presence of a key is enough, and its value is not read.
  if (user.Find("tokenFile") != nullptr) {
    st.Notes.push_back("a bearer token read from a file");
  } else if (user.Find("client-certificate-data") != nullptr || user.Find("client-certificate") != nullptr) {
    st.Notes.push_back("a client certificate");
  } else if (user.Find("username") != nullptr || user.Find("password") != nullptr) {
    st.Notes.push_back("a user name and password");
  } else {
    st.Notes.push_back("the entry holds no credential");
  }
  return st;
}

Report ReadStatus(const platform::kubeconfig::Config& kubeconfig, const tokencache::Store* store,
                  std::string_view store_error, std::string_view cluster) {
  Report report;
  report.CurrentContext = kubeconfig.CurrentContext();
  // Every context is read, so that a session shared with a context of another cluster
  // is named even when only one cluster is shown.
  std::vector<ContextStatus> all;
  for (const std::string& name : kubeconfig.ContextNames()) {
    const Node* context = kubeconfig.Context(name);
    const std::string context_cluster = context != nullptr ? ScalarText(context->Find("cluster")) : std::string();
    const std::string user = context != nullptr ? ScalarText(context->Find("user")) : std::string();
    ContextStatus st;
    // A context without a body ends up here as well, since its user was read as "".
    if (user.empty()) {
      st.Kind = Form::kOther;
      st.Notes.push_back("the context names no user entry");
    } else if (const Node* body = kubeconfig.User(user); body == nullptr) {
      st.Kind = Form::kMissingUser;
      st.Notes.push_back(Sprintf("no file of the kubeconfig has the user entry %s", user));
    } else {
      st = detail::EntryStatus(*body, store, store_error);
    }
    // Filled in after EntryStatus, whose result replaces the whole record and would wipe names set
    // earlier.
    st.Context = name;
    st.Cluster = context_cluster;
    st.User = user;
    st.Current = name == report.CurrentContext;
    all.push_back(std::move(st));
  }
  // Each record looks at all the others, so three contexts a, b and c on one key each list the
  // other two. Only SharedWith changes here, which SameSession does not look at, so the order of
  // the visits does not matter.
  for (ContextStatus& st : all) {
    if (!st.SharedSession) continue;
    for (const ContextStatus& other : all) {
      // Compared by address, so a record is kept out of its own list whatever its name.
      if (&other != &st && SameSession(st, other))
        st.SharedSession->SharedWith.push_back({other.Context, other.Cluster});
    }
  }
  // Moving has to wait until the matching is done, because a moved-from record no longer has
  // dependable names or keys to compare.
  for (ContextStatus& st : all) {
    if (cluster.empty() || st.Cluster == cluster) report.Contexts.push_back(std::move(st));
  }
  return report;
}

}  // namespace status
