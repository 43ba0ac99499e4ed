// What a token producer hands to the token command: the credential and, when known,
// when it stops being valid; and the document kubectl reads, which wraps it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace token {

struct ExecCredentialStatus {
  std::optional<std::chrono::system_clock::time_point> ExpirationTimestamp;
  std::string Token;
  std::string ClientCertificateData;
  std::string ClientKeyData;
};

// The versions of the client-authentication API this program answers in.
inline constexpr std::string_view kExecCredentialV1 = "client.authentication.k8s.io/v1";
inline constexpr std::string_view kExecCredentialV1beta1 = "client.authentication.k8s.io/v1beta1";

// What kubectl says of the run in KUBERNETES_EXEC_INFO: the version of the exec entry,
// which the answer must be in, and whether a person is at the terminal.
struct ExecInfo {
  std::string APIVersion = std::string(kExecCredentialV1beta1);
  // Unset when kubectl did not say (the variable is missing: run by hand).
  std::optional<bool> Interactive;
};

// The variable's text; nullptr (not set) gives the defaults. A version this program does
// not answer in fails with one line naming those it does.
platform::Result<ExecInfo> ParseExecInfo(const char* text);

// The ExecCredential document of a status in `api_version`: compact JSON, keys in a
// fixed order, empty fields left out.
platform::Result<std::string> EncodeExecCredential(const ExecCredentialStatus& status,
                                                   std::string_view api_version = kExecCredentialV1beta1);

}  // namespace token
