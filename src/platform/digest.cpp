/*
 * Computes SHA-256 and HMAC-SHA256 through the function table that libcrypto::Load returns, and
 * turns bytes into lower-case hex. Both digests come back as 32 raw bytes in a std::string, which
 * may hold NULs, so readable text takes a further call to HexEncode.
 */
#include "platform/digest.h"

#include <climits>

#include "platform/libcrypto.h"

namespace platform::digest {

Result<std::string> Sha256(std::string_view data) {
  Result<const libcrypto::Api*> api = libcrypto::Load();
  if (!api) return api.error();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if ((*api)->EVP_Digest(data.data(), data.size(), out, &len, (*api)->EVP_sha256(), nullptr) != 1) {
    (*api)->ERR_clear_error();
    return Error("SHA-256 digest failed");
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

Result<std::string> HmacSha256(std::string_view key, std::string_view data) {
  Result<const libcrypto::Api*> api = libcrypto::Load();
  if (!api) return api.error();
  // HMAC takes the key length as an int; the cast below would change a larger size.
  if (key.size() > static_cast<size_t>(INT_MAX)) return Error("HMAC key too long");
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if ((*api)->HMAC((*api)->EVP_sha256(), key.data(), static_cast<int>(key.size()),
                   reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len) == nullptr) {
    (*api)->ERR_clear_error();
    return Error("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that byte 0xe3 gives the indexes 14 and 3 ("e3") and not a negative one.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

}  // namespace platform::digest
