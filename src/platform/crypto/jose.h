// Checking the signature of a compact JWS (an ID token) against a JSON Web Key Set.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform::jose {

// The payload of `token` when it is a compact JWS whose header names one of
// `algorithms` and whose signature a key of `jwks` (a JWK Set document) verifies. Only
// keys that fit the algorithm are tried: RSA keys for RS*/PS*, EC keys on the matching
// curve for ES*; a key with a "use" other than "sig" or another "alg" is skipped, and
// when the token names a key id only keys with that id are tried. Symmetric keys are
// never used, so a token cannot be "signed" with a public key taken as an HMAC secret.
Result<std::string> VerifyCompact(std::string_view token, std::string_view jwks,
                                  const std::vector<std::string>& algorithms);

}  // namespace platform::jose
