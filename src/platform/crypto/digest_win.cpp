/*
 * Computes the digests through cng::Hash, choosing the algorithm by its CNG name and prefixing any
 * failure with the name of the digest, so the message tells which one failed as well as why.
 */
#include "platform/base/format.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/internal/cng.h"
#include "platform/crypto/internal/sha256.h"

namespace platform::digest {

Result<std::string> backend::Sha256Parts(std::initializer_list<std::string_view> parts) {
  Result<std::string> sum = cng::Hash(BCRYPT_SHA256_ALGORITHM, parts);
  if (!sum) return Errorf("SHA-256 digest failed: %v", sum.error());
  return sum;
}

Result<std::string> Sha1(std::string_view data) {
  Result<std::string> sum = cng::Hash(BCRYPT_SHA1_ALGORITHM, {data});
  if (!sum) return Errorf("SHA-1 digest failed: %v", sum.error());
  return sum;
}

}  // namespace platform::digest
