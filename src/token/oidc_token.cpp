#include "token/oidc_token.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "login/common.h"
#include "platform/base64.h"
#include "platform/format.h"
#include "platform/json.h"
#include "token/combo_token.h"

namespace token {

using platform::Errorf;
using platform::Result;
using namespace std::chrono_literals;

namespace {

std::string JSONValueText(const nlohmann::json& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Time FromUnixSeconds(std::int64_t secs) {
  constexpr std::int64_t kLimit = 100'000'000'000;  // about the year 5138
  if (secs > kLimit) secs = kLimit;
  if (secs < -kLimit) secs = -kLimit;
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(secs)));
}

Result<ExecCredentialStatus> GenerateOIDCExecCredentialStatus(const tokenOIDCConfig& cfg) {
  return generateOIDCExecCredentialStatus(createTokenSource, cfg);
}

Result<ExecCredentialStatus> generateOIDCExecCredentialStatus(const TokenSourceFactory& factory,
                                                              const tokenOIDCConfig& cfg) {
  // The CA is checked now but joins the trust pool only before the first request:
  // loading the TLS library and the system's roots would cost the still-valid path,
  // which runs on every kubectl command, many times its own run time.
  if (!cfg.idpCertificate.empty()) {
    if (auto r = checkIDPCertificate(cfg.idpCertificate); !r) {
      return Errorf("unable to set up CA certificate: %v", r.error());
    }
  }
  auto expiry = execCredentialStatusExp(cfg.idToken, cfg.accessTokenExpiryTime);
  if (!expiry) return Errorf("expiration timestamp not found: %v", expiry.error());

  if (!cfg.useComboToken() && std::chrono::system_clock::now() < *expiry - 60s) {
    return ExecCredentialStatus{*expiry, cfg.idToken, "", ""};
  }

  if (auto r = addIDPCertificate(cfg.idpCertificate); !r) {
    return Errorf("unable to set up CA certificate: %v", r.error());
  }
  auto source = factory(*expiry - 60s, cfg);
  if (!source) return Errorf("unable to create token source: %v", source.error());
  auto tok = (*source)->Token();
  if (!tok) return Errorf("unable to fetch tokens: %v", tok.error());

  const nlohmann::json& idField = tok->Extra("id_token");
  if (!idField.is_string()) {
    return Errorf("unable to get ID Token, got: %v, type: %T", JSONValueText(idField),
                  platform::TypeName{platform::JSONTypeName(idField)});
  }
  const std::string new_id_token = idField.get<std::string>();

  const bool changed = new_id_token != cfg.idToken || (cfg.useComboToken() && tok->AccessToken != cfg.accessToken);
  if (changed) {
    expiry = execCredentialStatusExp(new_id_token, cfg.useComboToken() ? tok->Expiry : login::kZeroTime);
    if (!expiry) return Errorf("expiration timestamp not found: %v", expiry.error());
    if (auto u = updateKubeConfig(*tok, cfg); !u) {
      return Errorf("unable to update kubeconfig with latest tokens: %v", u.error());
    }
  }

  std::string token = new_id_token;
  if (cfg.useComboToken()) {
    auto combo = EncodedComboToken(new_id_token, tok->AccessToken);
    if (!combo) return Errorf("combo token not generated : %v", combo.error());
    token = std::move(*combo);
  }
  return ExecCredentialStatus{*expiry, std::move(token), "", ""};
}

Result<Time> execCredentialStatusExp(std::string_view idToken, Time accessTokenExpiry) {
  auto exp = expirationFromIDToken(idToken);
  if (!exp) return Errorf("expiry time not found in ID Token: %v", exp.error());
  if (login::IsZero(accessTokenExpiry)) return *exp;
  return EarlierTime(*exp, accessTokenExpiry);
}

Result<Time> expirationFromIDToken(std::string_view idToken) {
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
    auto doc = nlohmann::json::parse(*raw, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) return Errorf("could not JSON decode %s", what);
    return doc;
  };
  if (auto header = decode_json(segments[0], "header"); !header) return fail(header.error());
  auto claims = decode_json(segments[1], "claim");
  if (!claims) return fail(claims.error());

  auto secs = expirationFromClaims(*claims);
  if (!secs) return secs.error();
  return FromUnixSeconds(*secs);
}

Result<std::int64_t> expirationFromClaims(const nlohmann::json& claims) {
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
  if (login::IsZero(a)) return b;
  if (login::IsZero(b)) return a;
  return a < b ? a : b;
}

Result<> updateKubeConfig(const login::Token& tok, const tokenOIDCConfig& cfg) {
  auto command = login::GetExecutablePath();
  if (!command) return Errorf("error getting path to executable: %v", command.error());

  login::OIDCOutConfig oc;
  oc.KubeConfigPath = cfg.kubeConfigPath;
  oc.User = cfg.user;
  oc.UpdateAuthInfoOnly = true;
  oc.CommandName = *command;
  oc.CommandArgs = login::ExecCommandArgs();
  oc.ClientID = cfg.clientID;
  oc.ClientSecret = cfg.clientSecret;
  oc.IssuerURL = cfg.issuerURI;
  const nlohmann::json& id = tok.Extra("id_token");
  oc.RawIDToken = id.is_string() ? id.get<std::string>() : "";
  oc.OAuth2Token = tok;
  oc.IDPCACert = cfg.idpCertificate;
  oc.EnableAccessToken = cfg.useComboToken();
  return login::ModifyOIDCKubeConfig(oc);
}

Result<std::string> EncodedComboToken(const std::string& idToken, const std::string& accessToken) {
  ::token::BearerToken msg;
  msg.oidc_combo_token = ::token::OIDCComboToken{idToken, accessToken};
  auto bytes = ::token::Marshal(msg);
  if (!bytes) return Errorf("could not encode combo token: %v", bytes.error());
  return platform::base64::StdEncode(*bytes);
}

}  // namespace token
