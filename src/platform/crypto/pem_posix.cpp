/*
 * Lets libcrypto parse the bytes just to learn whether they are one certificate; the parsed object
 * is freed before the verdict is returned.
 */
#include "platform/crypto/internal/libcrypto.h"
#include "platform/crypto/pem.h"

namespace platform::pem {

Result<> ParseCertificate(std::string_view der) {
  Result<const libcrypto::Api*> crypto = libcrypto::Load();
  if (!crypto) return crypto.error();
  const libcrypto::Api& api = **crypto;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 moves `p` past what it read, which is why a copy of the pointer is passed.
  X509* cert = api.d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // Trailing bytes after the certificate mean the block is not one certificate.
  const bool whole = cert != nullptr && p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
  if (cert != nullptr) api.X509_free(cert);
  // Empties the thread's error queue of what a failed parse left there.
  api.ERR_clear_error();
  if (cert == nullptr) return Error("the data is not a DER-encoded X.509 certificate");
  if (!whole) return Error("the data holds more than one X.509 certificate");
  return {};
}

}  // namespace platform::pem
