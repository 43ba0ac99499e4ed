/*
 * Builds SHA-256 and HMAC-SHA256 on one primitive, backend::Sha256Parts, which digests several
 * pieces in sequence, and adds hexadecimal output. A digest failure at any step is passed to the
 * caller.
 */
#include "platform/crypto/digest.h"

#include "platform/crypto/internal/sha256.h"

namespace platform::digest {

namespace {

// SHA-256's input block size in bytes, which HMAC pads its key to; the digest itself is 32 bytes.
constexpr size_t kBlock = 64;

}  // namespace

Result<std::string> Sha256(std::string_view data) { return backend::Sha256Parts({data}); }

// RFC 2104 over the digest above, so signing needs nothing of the system's MAC layer.
Result<std::string> HmacSha256(std::string_view key, std::string_view data) {
  std::string k(key);
  // A key of exactly 64 bytes is used as it is; a longer one is replaced by its 32-byte digest,
  // then padded with zeros like a short one.
  if (k.size() > kBlock) {
    Result<std::string> hashed = Sha256(k);
    if (!hashed) return hashed.error();
    k = *hashed;
  }
  k.resize(kBlock, '\0');
  std::string ipad(kBlock, '\0'), opad(kBlock, '\0');
  for (size_t i = 0; i < kBlock; ++i) {
    ipad[i] = static_cast<char>(k[i] ^ 0x36);
    opad[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  Result<std::string> inner = backend::Sha256Parts({ipad, data});
  if (!inner) return inner.error();
  return backend::Sha256Parts({opad, *inner});
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

}  // namespace platform::digest
