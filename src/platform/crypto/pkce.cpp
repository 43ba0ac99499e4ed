/*
 * Makes a verifier from 32 random bytes and derives the challenge from it.
 */
#include "platform/crypto/pkce.h"

#include "platform/base/base64.h"
#include "platform/base/format.h"
#include "platform/base/random.h"
#include "platform/crypto/digest.h"

namespace platform::pkce {

Result<Pair> New() {
  Result<std::string> bytes = random::Bytes(32);
  if (!bytes) return Errorf("failed to generate random code verifier: %v", bytes.error());
  Pair pair;
  pair.verifier = base64::RawURLEncode(*bytes);
  // The hash runs over the 43 encoded characters, not the raw bytes, because the verifier is sent
  // in that form.
  Result<std::string> sum = digest::Sha256(pair.verifier);
  if (!sum) return Errorf("failed to compute the code challenge: %v", sum.error());
  pair.challenge = base64::RawURLEncode(*sum);
  return pair;
}

}  // namespace platform::pkce
