/*
 * Computes the digests through the function table that libcrypto::Load returns. Each entry point
 * loads it first and returns the load error if that fails.
 */
#include "platform/crypto/digest.h"
#include "platform/crypto/internal/libcrypto.h"
#include "platform/crypto/internal/sha256.h"

namespace platform::digest {

// Feeds the parts into one running hash, so {"ab", "c"} gives the digest of "abc" without joining
// them in memory.
Result<std::string> backend::Sha256Parts(std::initializer_list<std::string_view> parts) {
  Result<const libcrypto::Api*> api = libcrypto::Load();
  if (!api) return api.error();
  SHA256_CTX ctx;
  bool ok = (*api)->SHA256_Init(&ctx) == 1;
  // Once a step fails, `ok` stays false and the remaining library calls are skipped.
  for (std::string_view p : parts) ok = ok && (*api)->SHA256_Update(&ctx, p.data(), p.size()) == 1;
  unsigned char out[SHA256_DIGEST_LENGTH];
  ok = ok && (*api)->SHA256_Final(out, &ctx) == 1;
  if (!ok) return Error("SHA-256 digest failed");
  // The length is given explicitly because a digest may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

Result<std::string> Sha1(std::string_view data) {
  Result<const libcrypto::Api*> api = libcrypto::Load();
  if (!api) return api.error();
  unsigned char out[SHA_DIGEST_LENGTH];
  if ((*api)->SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out) == nullptr) {
    return Error("SHA-1 digest failed");
  }
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

}  // namespace platform::digest
