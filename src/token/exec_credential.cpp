#include "token/exec_credential.h"

#include <nlohmann/json.hpp>

#include "platform/base/timefmt.h"

namespace token {

platform::Result<std::string> EncodeExecCredential(const ExecCredentialStatus& status) {
  nlohmann::ordered_json st = nlohmann::ordered_json::object();
  // RFC 3339 in UTC at whole seconds, as the client-authentication API expects.
  if (status.ExpirationTimestamp) {
    st["expirationTimestamp"] = platform::FormatUTC(*status.ExpirationTimestamp, platform::UTCLayout::kRFC3339);
  }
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
