/*
 * Exchanges the access token in the AWS CLI's SSO cache for a role's short-lived keys, in one pass
 * with a single HTTP request. The profile decides which cache file is read and which portal is
 * asked; the session supplies the environment for the home directory and for an endpoint override.
 * The token is checked locally before it is sent, so a missing, malformed or expired one ends the
 * call without network traffic. The cache file is only read here, and failures that a new login
 * can mend carry the login command in their message.
 */
#include "token/aws_sso.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/base/home.h"
#include "platform/base/osfile.h"
#include "platform/base/strings.h"
#include "platform/base/timefmt.h"
#include "platform/crypto/digest.h"
#include "platform/net/http.h"
#include "platform/net/url.h"
#include "platform/yaml/json.h"

namespace token {

using platform::Error;
using platform::Errorf;
using platform::Result;

namespace {

constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

// A value of another type reads as absent, because get<std::string>() would throw on a number or
// null. Callers therefore need only test for an empty string.
std::string Text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The cache file's "expiresAt": RFC 3339, or with "UTC" in place of "Z" as older AWS
// CLI versions wrote it.
Result<std::chrono::system_clock::time_point> ParseExpiresAt(std::string text) {
  // For example, "2024-05-01T10:00:00UTC" becomes "2024-05-01T10:00:00Z"; other text reaches the
  // parser unchanged.
  if (text.ends_with("UTC")) text.replace(text.size() - 3, 3, "Z");
  return platform::ParseRFC3339(text);
}

// The cast matters where char is signed: bytes from 0x80 up would be negative, compare below 0x20
// and make any non-ASCII text count as control bytes.
bool HasControlBytes(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

Result<platform::sigv4::Credentials> SSORoleCredentials(const SSOProfile& p, const AWSSession& session) {
  const std::string login = platform::Sprintf("run \"aws sso login --profile %s\"", p.profile);
  if (Result<> r = ValidateRegion(p.region); !r) return Errorf("sso_region of profile %s: %v", p.profile, r.error());

  // The text is hashed exactly as configured, so a start URL that differs by just a trailing slash
  // leads to another cache file.
  Result<std::string> sum = platform::digest::Sha1(p.session_name.empty() ? p.start_url : p.session_name);
  if (!sum) return sum.error();
  const std::string path =
      platform::home::UserHome(session.env) + "/.aws/sso/cache/" + platform::digest::HexEncode(*sum) + ".json";
  Result<std::string> cached = platform::osfile::ReadFile(path, kMaxAWSFileBytes);
  if (!cached) {
    if (platform::Is(cached.error(), platform::ErrNotExist)) {
      return Errorf("no SSO token is cached for profile %s (%s); %s", p.profile, path, login);
    }
    return Errorf("unable to read the cached SSO token %s: %v", path, cached.error());
  }
  // Unparsable content becomes a JSON null, which then takes the same "not valid" path as a
  // document of the wrong shape.
  const nlohmann::json doc = platform::ParseJSON(*cached).value_or(nlohmann::json());
  const std::string token = doc.is_object() ? Text(doc, "accessToken") : "";
  Result<std::chrono::system_clock::time_point> expires =
      doc.is_object() ? ParseExpiresAt(Text(doc, "expiresAt"))
                      : Result<std::chrono::system_clock::time_point>(Error("not a JSON object"));
  // The token goes into a header line: a line break in it would add headers of its own.
  if (token.empty() || !expires || HasControlBytes(token)) {
    return Errorf("the cached SSO token %s is not valid; %s", path, login);
  }
  // An expired token would only be refused by the portal: say so without asking.
  if (*expires <= std::chrono::system_clock::now()) {
    return Errorf("the SSO token of profile %s expired at %s; %s", p.profile,
                  platform::FormatUTC(*expires, platform::UTCLayout::kRFC3339), login);
  }

  std::string endpoint = ConfiguredEndpoint(session, "SSO")
                             .value_or("https://portal.sso." + p.region +
                                       (p.region.starts_with("cn-") ? ".amazonaws.com.cn" : ".amazonaws.com"));
  while (endpoint.ends_with('/')) endpoint.pop_back();
  platform::url::Values query;
  query.Set("role_name", p.role_name);
  query.Set("account_id", p.account_id);
  platform::http::Request req;
  req.url = endpoint + "/federation/credentials?" + query.Encode();
  req.headers.Set("x-amz-sso_bearer_token", token);
  req.max_body_bytes = kMaxAnswerBytes;
  Result<platform::http::Response> resp = platform::http::DefaultClient().Do(req);
  if (!resp) return Errorf("GetRoleCredentials: %v", resp.error());
  // Parsed leniently before the status is looked at: an error page that is not JSON must still be
  // reported by its HTTP status.
  const nlohmann::json answer = platform::ParseJSON(resp->body).value_or(nlohmann::json());
  if (resp->status_code == 401 || resp->status_code == 403) {
    return Errorf("the SSO session of profile %s has expired or is otherwise invalid; %s", p.profile, login);
  }
  if (resp->status_code != 200) {
    const std::string message = answer.is_object() ? Text(answer, "message") : "";
    if (message.empty()) return Errorf("GetRoleCredentials: the SSO portal answered %s", resp->status);
    return Errorf("GetRoleCredentials: %s: %s", resp->status, platform::Excerpt(message));
  }
  // Points into answer rather than copying, so answer must outlive it; it stays null when the
  // object is missing.
  const nlohmann::json* role = nullptr;
  if (answer.is_object()) {
    auto it = answer.find("roleCredentials");
    if (it != answer.end() && it->is_object()) role = &*it;
  }
  platform::sigv4::Credentials c;
  if (role != nullptr) {
    c = {Text(*role, "accessKeyId"), Text(*role, "secretAccessKey"), Text(*role, "sessionToken")};
  }
  // Catches both a missing roleCredentials object, which leaves c empty, and one that lacks either
  // key.
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) {
    return Error("GetRoleCredentials: no credentials in the SSO portal's answer");
  }
  return c;
}

}  // namespace token
