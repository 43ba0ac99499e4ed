#include "token/oidc_token.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <thread>

#include "entries/exec_command.h"
#include "oidc/provider.h"
#include "platform/base/base64.h"
#include "platform/base/executable.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/yaml/json.h"
#include "token/combo_token.h"

namespace token {

using platform::Errorf;
using platform::Result;
using namespace std::chrono_literals;

namespace {

// The command of the user's exec entry; empty when it has none.
std::string CommandOf(const platform::kubeconfig::Config& kubeconfig, const std::string& user) {
  const platform::yaml::Node* entry = kubeconfig.User(user);
  const platform::yaml::Node* exec = entry != nullptr ? entry->Find("exec") : nullptr;
  const platform::yaml::Node* command = exec != nullptr ? exec->Find("command") : nullptr;
  if (command == nullptr || !command->IsScalar()) return {};
  auto text = command->AsText();
  return text ? *text : std::string();
}

// An ID token alone is refreshed from the last minute before it expires, so that
// kubectl never sends one that expires on the way.
bool InLastMinute(Time expiry, Time now) { return !(now < expiry - 60s); }

}  // namespace

const platform::Error ErrNoIDToken("no ID token");

Time FromUnixSeconds(std::int64_t secs) {
  // The clock counts nanoseconds in 64 bits, up to April 2262. Beyond about 2255 every
  // moment counts as the same far future ("exp": 9999999999 is a common "never"), which
  // leaves room for the minute-early arithmetic around it.
  constexpr std::int64_t kLimit = 9'000'000'000;
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(std::clamp(secs, -kLimit, kLimit))));
}

Result<ExecCredentialStatus> GenerateOIDCExecCredentialStatus(const TokenOIDCConfig& cfg) {
  return detail::GenerateOIDCExecCredentialStatus(detail::CreateTokenSource, cfg);
}

Result<ExecCredentialStatus> detail::GenerateOIDCExecCredentialStatus(const TokenSourceFactory& factory,
                                                                      const TokenOIDCConfig& given) {
  KubeconfigTokenHome home;
  auto status = detail::GenerateOIDCExecCredentialStatus(factory, given, home);
  // Only a new login mends these: the person is told which command that is (the token
  // cache's entries say it of every failure).
  if (!status && (platform::Is(status.error(), oidc::ErrInvalidGrant) || platform::Is(status.error(), ErrNoIDToken))) {
    return Errorf("%w; log in again: %s", status.error(), home.LoginCommand());
  }
  return status;
}

Result<std::optional<TokenOIDCConfig>> KubeconfigTokenHome::TakeTurn(const TokenOIDCConfig& given) {
  // Runs of ours take turns through a lock of our own. kubectl's lock file beside the
  // kubeconfig is held only to read the entry and, once the network is done, to write
  // it: kubectl fails at once on a lock it finds.
  const platform::kubeconfig::PathOptions opts = platform::kubeconfig::DefaultPathOptions(given.kubeConfigPath);
  auto turn = platform::kubeconfig::RefreshLock::Acquire(opts, kRefreshLockWait);
  if (!turn) return Errorf("unable to update kubeconfig with latest tokens: %v", turn.error());
  turn_.emplace(std::move(*turn));
  auto current = platform::kubeconfig::LoadLocked(opts);
  if (!current) {
    return Errorf("unable to update kubeconfig with latest tokens: unable to get starting configuration: %v",
                  current.error());
  }
  return detail::StoredTokens(*current, given);
}

Result<> KubeconfigTokenHome::Keep(const oidc::Token& tok, const TokenOIDCConfig& cfg) {
  if (auto u = detail::UpdateKubeConfig(tok, cfg); !u)
    return Errorf("unable to update kubeconfig with latest tokens: %v", u.error());
  return {};
}

Result<ExecCredentialStatus> detail::GenerateOIDCExecCredentialStatus(const TokenSourceFactory& factory,
                                                                      const TokenOIDCConfig& given, TokenHome& home) {
  // The CA is checked now but joins the trust pool only before the first request:
  // loading the TLS library and the system's roots would cost the still-valid path,
  // which runs on every kubectl command, many times its own run time.
  if (!given.idpCertificate.empty()) {
    if (auto r = detail::CheckIDPCertificate(given.idpCertificate); !r) {
      return Errorf("unable to set up CA certificate: %v", r.error());
    }
  }
  auto expiry = detail::ExecCredentialStatusExp(given.idToken, given.accessTokenExpiryTime);
  if (!expiry) return Errorf("expiration timestamp not found: %v", expiry.error());
  if (!detail::RefreshDue(given, *expiry, std::chrono::system_clock::now())) return detail::StatusOf(given, *expiry);

  // A refresh is due. The home is held from here until the new tokens are kept: runs
  // started together refresh once, the others wait and then find the tokens it kept,
  // and no run sends a refresh token that has already been replaced (providers that
  // rotate them accept each one once).
  auto stored = home.TakeTurn(given);
  if (!stored) return stored.error();
  TokenOIDCConfig cfg = given;
  if (*stored) {
    cfg = std::move(**stored);
    expiry = detail::ExecCredentialStatusExp(cfg.idToken, cfg.accessTokenExpiryTime);
    if (!expiry) return Errorf("expiration timestamp not found: %v", expiry.error());
    if (!detail::RefreshDue(cfg, *expiry, std::chrono::system_clock::now())) return detail::StatusOf(cfg, *expiry);
  }

  if (auto r = detail::AddIDPCertificate(cfg.idpCertificate); !r) {
    return Errorf("unable to set up CA certificate: %v", r.error());
  }
  auto source = factory(*expiry - 60s, cfg);
  if (!source) return Errorf("unable to create token source: %v", source.error());
  auto tok = (*source)->Token();
  if (!tok) return Errorf("unable to fetch tokens: %w", tok.error());

  // OIDC Core lets a refresh answer leave the ID token out, and one whose expiry cannot
  // be read is of no use to kubectl. The one held so far stands in for it, so that the
  // refresh and access tokens of the answer are kept all the same: a provider that
  // rotates refresh tokens takes the one just sent, sent again, for a stolen one and
  // ends the sign-in.
  const Time access_expiry = cfg.UseComboToken() ? tok->Expiry : platform::kZeroTime;
  std::optional<std::string> unusable;  // what is wrong with the answer's ID token
  Result<Time> new_expiry = platform::Error("no ID token");
  if (const nlohmann::json& idField = tok->Extra("id_token");
      !idField.is_string() || idField.get_ref<const std::string&>().empty()) {
    unusable = idField.is_null() || idField.is_string()
                   ? std::string("holds no ID token")
                   : platform::Sprintf("holds no ID token (an id_token of type %s)", platform::JSONTypeName(idField));
  } else if (new_expiry = detail::ExecCredentialStatusExp(idField.get_ref<const std::string&>(), access_expiry);
             !new_expiry) {
    unusable = platform::Sprintf("holds an ID token whose expiry cannot be read (%v)", new_expiry.error());
  }
  if (unusable) tok->raw["id_token"] = cfg.idToken;
  const std::string new_id_token = tok->Extra("id_token").get<std::string>();

  // A provider may rotate the refresh token alone: that one must be kept too.
  const bool changed = new_id_token != cfg.idToken || tok->RefreshToken != cfg.refreshToken ||
                       (cfg.UseComboToken() && tok->AccessToken != cfg.accessToken);
  if (changed) {
    // Failing here would throw away a working credential as well as the tokens; kubectl
    // gets the credential, and the person learns why the next run asks for a login.
    if (auto kept = home.Keep(*tok, cfg); !kept) {
      platform::log::Printf("%v; the new credential is handed to kubectl, but the next run will need a login: %s",
                            kept.error(), home.LoginCommand());
    }
  }
  if (unusable) {
    // Only an ID token that would not have been refreshed on its own is handed back.
    auto held = detail::ExpirationFromIDToken(cfg.idToken);
    if (!held || InLastMinute(*held, std::chrono::system_clock::now())) {
      return platform::Error::WithCondition(
          platform::Sprintf("the provider's refresh answer %s, and the ID token held expires within a minute",
                            *unusable),
          ErrNoIDToken);
    }
  }
  if (changed) {
    // The answer's own ID token was read above; the held one stands in with the
    // access token's new expiry.
    expiry = unusable ? detail::ExecCredentialStatusExp(new_id_token, access_expiry) : new_expiry;
    if (!expiry) return Errorf("expiration timestamp not found: %v", expiry.error());
  }

  TokenOIDCConfig fresh = cfg;
  fresh.idToken = new_id_token;
  if (cfg.UseComboToken()) fresh.accessToken = tok->AccessToken;
  return detail::StatusOf(fresh, *expiry);
}

bool detail::RefreshDue(const TokenOIDCConfig& cfg, Time expiry, Time now) {
  // Without an access token the ID token is handed back until a minute before it
  // expires. With one, the token source starts from that minute-early expiry and
  // refreshes ten seconds before it.
  if (!cfg.UseComboToken()) return InLastMinute(expiry, now);
  return expiry - 70s < now;
}

Result<ExecCredentialStatus> detail::StatusOf(const TokenOIDCConfig& cfg, Time expiry) {
  if (!cfg.UseComboToken()) return ExecCredentialStatus{expiry, cfg.idToken, "", ""};
  auto combo = EncodedComboToken(cfg.idToken, cfg.accessToken);
  if (!combo) return Errorf("combo token not generated : %v", combo.error());
  return ExecCredentialStatus{expiry, std::move(*combo), "", ""};
}

std::optional<TokenOIDCConfig> detail::StoredTokens(const platform::kubeconfig::Config& kubeconfig,
                                                    const TokenOIDCConfig& given) {
  const platform::yaml::Node* user = kubeconfig.User(given.user);
  if (user == nullptr) return std::nullopt;
  std::map<std::string, std::string, std::less<>> fields;
  auto text = [](const platform::yaml::Node* n) -> std::string {
    if (n == nullptr || !n->IsScalar()) return "";
    auto t = n->AsText();
    return t ? *t : "";
  };
  if (const platform::yaml::Node* exec = user->Find("exec"); exec != nullptr) {
    const platform::yaml::Node* args = exec->Find("args");
    if (args == nullptr || !args->IsSequence()) return std::nullopt;
    for (const auto& arg : args->items()) {
      const std::string a = text(&arg);
      const auto eq = a.find('=');
      if (a.starts_with("--") && eq != std::string::npos) fields.emplace(a.substr(2, eq - 2), a.substr(eq + 1));
    }
  } else if (const platform::yaml::Node* provider = user->Find("auth-provider"); provider != nullptr) {
    const platform::yaml::Node* config = provider->Find("config");
    if (config == nullptr || !config->IsMapping()) return std::nullopt;
    for (const auto& [key, value] : config->entries()) fields.emplace(key, text(&value));
  } else {
    return std::nullopt;
  }
  auto field = [&](std::string_view name) {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
  };
  // Only an entry of the same provider, client and form stands for this run's tokens:
  // one that a later login wrote for something else is not mixed in.
  if (field("idp-issuer-url") != given.issuerURI || field("client-id") != given.clientID) return std::nullopt;
  if (field("access-token").empty() != given.accessToken.empty()) return std::nullopt;
  TokenOIDCConfig stored = given;
  stored.idToken = field("id-token");
  stored.refreshToken = field("refresh-token");
  stored.accessToken = field("access-token");
  stored.accessTokenExpiryTime = platform::kZeroTime;
  if (const std::string secs = field("access-token-expiry"); !secs.empty()) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(secs.data(), secs.data() + secs.size(), n);
    if (ec != std::errc() || end != secs.data() + secs.size()) return std::nullopt;
    if (n != 0) stored.accessTokenExpiryTime = FromUnixSeconds(n);
  }
  if (stored.idToken.empty() || stored.refreshToken.empty()) return std::nullopt;
  const bool same = stored.idToken == given.idToken && stored.refreshToken == given.refreshToken &&
                    stored.accessToken == given.accessToken &&
                    stored.accessTokenExpiryTime == given.accessTokenExpiryTime;
  if (same) return std::nullopt;
  return stored;
}

Result<Time> detail::ExecCredentialStatusExp(std::string_view idToken, Time accessTokenExpiry) {
  auto exp = detail::ExpirationFromIDToken(idToken);
  if (!exp) return Errorf("expiry time not found in ID Token: %v", exp.error());
  if (platform::IsZero(accessTokenExpiry)) return *exp;
  return EarlierTime(*exp, accessTokenExpiry);
}

Result<nlohmann::json> detail::ClaimsFromIDToken(std::string_view idToken) {
  while (!idToken.empty() && idToken.front() == '"') idToken.remove_prefix(1);
  while (!idToken.empty() && idToken.back() == '"') idToken.remove_suffix(1);

  auto fail = [](const platform::Error& cause) { return Errorf("parsing of ID token failed: %w", cause); };
  std::string_view segments[3];
  size_t count = 0;
  for (size_t start = 0;;) {
    const size_t dot = idToken.find('.', start);
    if (count < 3) segments[count] = idToken.substr(start, dot == std::string_view::npos ? dot : dot - start);
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 3) return fail(platform::Error("token contains an invalid number of segments"));

  // Segments are unpadded base64url; tolerate padding, as some issuers add it.
  auto decode_json = [](std::string_view seg, const char* what) -> Result<nlohmann::json> {
    while (!seg.empty() && seg.back() == '=') seg.remove_suffix(1);
    auto raw = platform::base64::RawURLDecode(seg);
    if (!raw) return Errorf("could not base64 decode %s: %v", what, raw.error());
    Result<nlohmann::json> doc = platform::ParseJSON(*raw);
    if (!doc) return Errorf("could not JSON decode %s: %v", what, doc.error());
    if (!doc->is_object()) return Errorf("could not JSON decode %s", what);
    return doc;
  };
  if (auto header = decode_json(segments[0], "header"); !header) return fail(header.error());
  auto claims = decode_json(segments[1], "claim");
  if (!claims) return fail(claims.error());
  return std::move(*claims);
}

Result<Time> detail::ExpirationFromIDToken(std::string_view idToken) {
  auto claims = detail::ClaimsFromIDToken(idToken);
  if (!claims) return claims.error();
  auto secs = detail::ExpirationFromClaims(*claims);
  if (!secs) return secs.error();
  return FromUnixSeconds(*secs);
}

Result<std::int64_t> detail::ExpirationFromClaims(const nlohmann::json& claims) {
  static const nlohmann::json kAbsent;
  const nlohmann::json* exp = &kAbsent;
  if (claims.is_object()) {
    if (auto it = claims.find("exp"); it != claims.end()) exp = &*it;
  }
  if (!exp->is_number()) {
    return Errorf("unknown type for key 'exp' in ID Token %T", platform::TypeName{platform::JSONTypeName(*exp)});
  }
  // Claims are numbers in double precision; truncate toward zero, saturating.
  const double d = exp->get<double>();
  constexpr double kMax = 9.2e18;
  if (d >= kMax) return std::numeric_limits<std::int64_t>::max();
  if (d <= -kMax) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(d));
}

Time EarlierTime(Time a, Time b) {
  if (platform::IsZero(a)) return b;
  if (platform::IsZero(b)) return a;
  return a < b ? a : b;
}

Result<> detail::UpdateKubeConfig(const oidc::Token& tok, const TokenOIDCConfig& cfg) {
  // Read again under kubectl's lock: whatever kubectl changed while the provider
  // answered (another context, a namespace) stays beside the new tokens.
  auto edit = entries::OpenKubeConfig(cfg.kubeConfigPath);
  if (!edit) return edit.error();
  // The command the entry runs now is kept while it leads to this program: it is the
  // name the person's install put on PATH, which outlives upgrades.
  std::string command = CommandOf(edit->config(), cfg.user);
  if (!platform::executable::LeadsToSelf(command)) {
    auto self = entries::GetExecutablePath();
    if (!self) return Errorf("error getting path to executable: %v", self.error());
    command = std::move(*self);
  }

  entries::OIDCOutConfig oc;
  oc.KubeConfigPath = cfg.kubeConfigPath;
  oc.User = cfg.user;
  oc.UpdateAuthInfoOnly = true;
  oc.CommandName = command;
  oc.CommandArgs = entries::ExecCommandArgs();
  oc.ClientID = cfg.clientID;
  oc.ClientSecret = cfg.clientSecret;
  oc.IssuerURL = cfg.issuerURI;
  const nlohmann::json& id = tok.Extra("id_token");
  oc.RawIDToken = id.is_string() ? id.get<std::string>() : "";
  oc.OAuth2Token = tok;
  oc.IDPCACert = cfg.idpCertificate;
  oc.EnableAccessToken = cfg.UseComboToken();
  if (auto applied = entries::ApplyOIDCKubeConfig(oc, *edit); !applied) return applied;
  // The refresh token just used may be spent already: losing the new one to a
  // passing write failure would end the person's session, so the write is retried.
  Result<> written = edit->Write();
  for (int attempt = 1; !written && attempt < kWriteAttempts; ++attempt) {
    std::this_thread::sleep_for(attempt * 100ms);
    written = edit->Write();
  }
  if (!written) {
    return Errorf("the new tokens could not be saved in %s: %v", edit->config().FileOfUser(cfg.user), written.error());
  }
  return {};
}

Result<std::string> EncodedComboToken(const std::string& idToken, const std::string& accessToken) {
  ::token::BearerToken msg;
  msg.oidc_combo_token = ::token::OIDCComboToken{idToken, accessToken};
  auto bytes = ::token::Marshal(msg);
  if (!bytes) return Errorf("could not encode combo token: %v", bytes.error());
  return platform::base64::StdEncode(*bytes);
}

}  // namespace token
