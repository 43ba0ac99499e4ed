#include "platform/crypto/digest.h"

#include "platform/crypto/internal/libcrypto.h"

namespace platform::digest {

namespace {

constexpr size_t kBlock = 64;

Result<std::string> Sha256Parts(std::initializer_list<std::string_view> parts) {
  Result<const libcrypto::Api*> api = libcrypto::Load();
  if (!api) return api.error();
  SHA256_CTX ctx;
  bool ok = (*api)->SHA256_Init(&ctx) == 1;
  for (std::string_view p : parts) ok = ok && (*api)->SHA256_Update(&ctx, p.data(), p.size()) == 1;
  unsigned char out[SHA256_DIGEST_LENGTH];
  ok = ok && (*api)->SHA256_Final(out, &ctx) == 1;
  if (!ok) return Error("SHA-256 digest failed");
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

}  // namespace

Result<std::string> Sha256(std::string_view data) { return Sha256Parts({data}); }

// RFC 2104 over the digest above, so signing needs nothing of libcrypto's MAC layer.
Result<std::string> HmacSha256(std::string_view key, std::string_view data) {
  std::string k(key);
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
  Result<std::string> inner = Sha256Parts({ipad, data});
  if (!inner) return inner.error();
  return Sha256Parts({opad, *inner});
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
