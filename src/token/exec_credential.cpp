#include "token/exec_credential.h"

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/base/timefmt.h"
#include "platform/yaml/json.h"

namespace token {

namespace {

// kubectl's own document is small; a value this large is not one.
constexpr std::size_t kMaxExecInfoBytes = 1 << 20;

}  // namespace

platform::Result<ExecInfo> ParseExecInfo(const char* text) {
  ExecInfo info;
  if (text == nullptr) return info;
  const std::string_view raw(text);
  if (raw.size() > kMaxExecInfoBytes) return platform::Error("unable to read KUBERNETES_EXEC_INFO: it is too large");
  auto doc = platform::ParseJSON(raw);
  if (!doc || !doc->is_object()) {
    return platform::Error("unable to read KUBERNETES_EXEC_INFO: it is not the JSON object kubectl sets");
  }
  const auto version = doc->find("apiVersion");
  const std::string asked = version != doc->end() && version->is_string() ? version->get<std::string>() : "";
  if (asked != kExecCredentialV1 && asked != kExecCredentialV1beta1) {
    return platform::Errorf(
        "the exec entry asks for %q, and this program answers in %s and %s only: set the entry's "
        "apiVersion to one of them",
        platform::Printable(asked), kExecCredentialV1, kExecCredentialV1beta1);
  }
  info.APIVersion = asked;
  if (const auto spec = doc->find("spec"); spec != doc->end() && spec->is_object()) {
    if (const auto interactive = spec->find("interactive"); interactive != spec->end() && interactive->is_boolean()) {
      info.Interactive = interactive->get<bool>();
    }
  }
  return info;
}

platform::Result<std::string> EncodeExecCredential(const ExecCredentialStatus& status, std::string_view api_version) {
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
  doc["apiVersion"] = api_version;
  doc["spec"] = {{"interactive", false}};
  doc["status"] = std::move(st);
  // Bytes that are not UTF-8 become U+FFFD rather than failing the run: the document
  // stays valid JSON and the API server, not this program, judges the credential.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace token
