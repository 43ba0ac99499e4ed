#include "token/exec_credential.h"

#include <nlohmann/json.hpp>

namespace token {

namespace {

// RFC 3339 in UTC at whole seconds, as the client-authentication API expects.
std::string RFC3339UTC(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  auto two = [](long v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  std::string year = std::to_string(static_cast<int>(ymd.year()));
  if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
  return year + "-" + two(static_cast<unsigned>(ymd.month())) + "-" + two(static_cast<unsigned>(ymd.day())) +
         "T" + two(hms.hours().count()) + ":" + two(hms.minutes().count()) + ":" +
         two(hms.seconds().count()) + "Z";
}

}  // namespace

platform::Result<std::string> encodeExecCredential(const ExecCredentialStatus& status) {
  nlohmann::ordered_json st = nlohmann::ordered_json::object();
  if (status.ExpirationTimestamp) st["expirationTimestamp"] = RFC3339UTC(*status.ExpirationTimestamp);
  if (!status.Token.empty()) st["token"] = status.Token;
  if (!status.ClientCertificateData.empty()) st["clientCertificateData"] = status.ClientCertificateData;
  if (!status.ClientKeyData.empty()) st["clientKeyData"] = status.ClientKeyData;

  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["kind"] = "ExecCredential";
  doc["apiVersion"] = "client.authentication.k8s.io/v1beta1";
  doc["spec"] = {{"interactive", false}};
  doc["status"] = std::move(st);
  // Bytes that are not UTF-8 become U+FFFD rather than failing the run: the document
  // stays valid JSON and the API server, not this program, judges the credential.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace token
