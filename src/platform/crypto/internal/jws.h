// The system's part of checking a compact JWS: taking the token apart and checking its
// signature with one key. jose.cpp does the rest (the header, the algorithm, which keys
// may be tried, the messages). Only platform/crypto includes this.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/base/error.h"

namespace platform::jose::backend {

class SignedToken {
 public:
  // `token` is three parts separated by "."; its header is already known to be a JSON
  // object. Fails with "malformed jwt: ..." or when the system's library cannot be used.
  static Result<SignedToken> Import(std::string_view token);

  SignedToken(SignedToken&&) noexcept;
  SignedToken& operator=(SignedToken&&) noexcept;
  ~SignedToken();

  // Whether `key`, a JWK object that fits `alg` (the header's), verifies the signature;
  // a key the system cannot import verifies nothing.
  bool VerifiedBy(const nlohmann::json& key, const std::string& alg) const;

  // The payload, once a key has verified it.
  Result<std::string> Payload() const;

 private:
  struct State;
  explicit SignedToken(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform::jose::backend
