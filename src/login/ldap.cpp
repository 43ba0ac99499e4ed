/*
 * Packs LDAP credentials into a base64 token, passes it as the subject token to the exchange
 * callback, and has the returned access token written into the kubeconfig. The first failure ends
 * the login, so the kubeconfig is touched only after an exchange succeeded. A successful run ends
 * by logging how long the new token lasts.
 */
#include "login/ldap.h"

#include <nlohmann/json.hpp>

#include "entries/exec_command.h"
#include "entries/kubeconfig_entries.h"
#include "platform/base/base64.h"
#include "platform/base/format.h"
#include "platform/base/log.h"

namespace login {

using platform::Error;
using platform::Errorf;
using platform::Result;

namespace {

// Other clients of the identity service write these characters escaped, so the same
// credentials make the same token, byte for byte.
std::string EscapeHTML(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

Result<std::string> detail::CreateLDAPBearerToken(const LDAPConfig& cfg) {
  if (cfg.LDAPUserName.empty() || cfg.LDAPPassword.empty() || cfg.Audience.empty() || cfg.LDAPHost.empty()) {
    return Error("username, password, audience, and host must be specified to create ldap bearer token");
  }
  // The ordered type writes keys in the order given here; plain nlohmann::json would sort them and
  // so change the token's bytes.
  nlohmann::ordered_json token = {{"user", cfg.LDAPUserName},
                                  {"password", cfg.LDAPPassword},
                                  {"ldaphost", cfg.LDAPHost},
                                  {"audience", cfg.Audience}};
  std::string json;
  try {
    json = token.dump();
  } catch (const nlohmann::json::type_error&) {
    // The library's own text shows the offending byte, which may be the password's.
    return Errorf("unable to marshal bearer token into JSON: %v", Error("a credential is not valid UTF-8 text"));
  }
  // Keys are fixed, so every <, > or & is inside a text value.
  return platform::base64::StdEncode(EscapeHTML(json));
}

Result<> detail::MainLDAPWithSTSFunc(const LDAPConfig& cfg, const sts::TokenExchange& exchange) {
  Result<std::string> bearer = detail::CreateLDAPBearerToken(cfg);
  if (!bearer) return Errorf("unable to create bearer token: %v", bearer.error());
  sts::STSParams params{
      .Audience = cfg.Audience,
      .SubjectToken = std::move(*bearer),
      .SubjectTokenType = kLDAPSubjectTokenType,
      .CACert = cfg.ClusterCACert,
  };
  // Nothing has been written yet, so a failed exchange leaves the kubeconfig as it was.
  Result<sts::STSTokenResult> token = exchange(params);
  if (!token) return token.error();

  entries::LDAPUserCreds creds;
  creds.KubeConfigPath = cfg.KubeConfig;
  creds.User = cfg.User;
  creds.ClusterName = cfg.ClusterName;
  creds.ClusterServer = cfg.ClusterServer;
  creds.ClusterCACert = cfg.ClusterCACert;
  creds.UpdateAuthInfoOnly = false;
  creds.BearerToken = token->AccessToken;
  if (Result<> written = entries::ModifyLDAPKubeConfig(creds); !written) {
    return Errorf("failed to generate LDAP kubeconfig file: %v", written.error());
  }
  platform::log::Printf("LDAP login successful.\nRe-login after the token in the kubeconfig expires in %s.",
                        SecondsToHrsMinSecs(token->ExpiresIn));
  return {};
}

std::string SecondsToHrsMinSecs(std::int32_t seconds) {
  // For 3661 this gives h = 1, m = 61 / 60 = 1 and s = 1. Division truncates toward zero, so a
  // negative lifetime yields negative parts: -61 becomes "-1 min(s) -1 sec(s)".
  const std::int32_t h = seconds / 3600;
  const std::int32_t m = (seconds % 3600) / 60;
  const std::int32_t s = seconds % 60;
  std::string out;
  if (h != 0) out += platform::Sprintf("%d hr(s) ", h);
  if (m != 0) out += platform::Sprintf("%d min(s) ", m);
  if (s != 0) out += platform::Sprintf("%d sec(s)", s);
  // A zero last part leaves a trailing space, as in "1 hr(s) " for 3600, which is trimmed here.
  // Zero seconds adds no part at all and returns an empty string.
  const auto first = out.find_first_not_of(" \t\n\r\v\f");
  if (first == std::string::npos) return "";
  const auto last = out.find_last_not_of(" \t\n\r\v\f");
  return out.substr(first, last - first + 1);
}

}  // namespace login
