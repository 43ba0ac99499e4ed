// Proof Key for Code Exchange (RFC 7636): the secret that ties an authorization code to
// the process that asked for it, so that a code someone else obtains or intercepts is
// worth nothing without it.
#pragma once

#include <string>

#include "platform/base/error.h"

namespace platform::pkce {

inline constexpr const char* kMethodS256 = "S256";

struct Pair {
  std::string
      verifier;  // 43 characters of base64url from 32 random bytes; never leaves the process but to the token endpoint
  std::string challenge;  // base64url of SHA-256 of the verifier: what the authorization request carries
};

// A fresh pair. Fails with "failed to generate random code verifier: ..." or "failed to
// compute the code challenge: ...".
Result<Pair> New();

}  // namespace platform::pkce
