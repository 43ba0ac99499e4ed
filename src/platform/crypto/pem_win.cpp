#include <windows.h>

#include <wincrypt.h>

#include <cstddef>
#include <optional>

#include "platform/crypto/pem.h"

namespace platform::pem {

namespace {

// The size of the DER element `der` starts with (its tag, length and contents), or
// nullopt when no whole element is there. The certificate API reads one element and
// ignores what follows it, so the caller needs this to tell one certificate from more.
std::optional<std::size_t> DerElementSize(std::string_view der) {
  if (der.size() < 2) return std::nullopt;
  const auto first = static_cast<unsigned char>(der[1]);
  std::size_t header = 2, length = first;
  if (first & 0x80) {
    const std::size_t digits = first & 0x7f;
    // 0x80 is BER's indefinite length, which DER forbids; four bytes of length reach
    // 4 GiB, beyond any certificate.
    if (digits == 0 || digits > 4 || der.size() < 2 + digits) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < digits; ++i) length = length << 8 | static_cast<unsigned char>(der[2 + i]);
    header += digits;
  }
  if (length > der.size() - header) return std::nullopt;
  return header + length;
}

}  // namespace

Result<> ParseCertificate(std::string_view der) {
  const std::optional<std::size_t> size = DerElementSize(der);
  PCCERT_CONTEXT cert = size
                            ? CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                           static_cast<DWORD>(*size))
                            : nullptr;
  if (cert == nullptr) return Error("the data is not a DER-encoded X.509 certificate");
  CertFreeCertificateContext(cert);
  if (*size != der.size()) return Error("the data holds more than one X.509 certificate");
  return {};
}

}  // namespace platform::pem
