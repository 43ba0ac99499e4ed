// What a token producer hands to the token command: the credential and, when known,
// when it stops being valid; and the document kubectl reads, which wraps it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/base/error.h"

namespace token {

struct ExecCredentialStatus {
  std::optional<std::chrono::system_clock::time_point> ExpirationTimestamp;
  std::string Token;
  std::string ClientCertificateData;
  std::string ClientKeyData;
};

// The ExecCredential document (client.authentication.k8s.io/v1beta1) of a status:
// compact JSON, keys in a fixed order, empty fields left out.
platform::Result<std::string> EncodeExecCredential(const ExecCredentialStatus& status);

}  // namespace token
