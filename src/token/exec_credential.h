// What a token producer hands to the token command: the credential and, when known,
// when it stops being valid. The command wraps it in the document kubectl reads.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace token {

struct ExecCredentialStatus {
  std::optional<std::chrono::system_clock::time_point> ExpirationTimestamp;
  std::string Token;
  std::string ClientCertificateData;
  std::string ClientKeyData;
};

}  // namespace token
