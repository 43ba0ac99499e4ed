#include "platform/crypto/pem.h"

#include "platform/base/strings.h"
#include "platform/crypto/internal/libcrypto.h"

namespace platform::pem {

std::optional<Block> NextBlock(std::string_view data, std::size_t& pos) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  while (pos < data.size()) {
    size_t begin = data.find(kBegin, pos);
    if (begin == std::string_view::npos) {
      pos = data.size();
      return std::nullopt;
    }
    pos = begin + kBegin.size();
    if (begin != 0 && data[begin - 1] != '\n') continue;
    size_t eol = data.find('\n', pos);
    std::string_view line =
        TrimRight(TrimLeft(data.substr(pos, eol == std::string_view::npos ? eol : eol - pos), " \t"), " \t\r\n");
    if (!line.ends_with("-----") || line.size() <= 5) continue;
    Block block;
    block.type.assign(line.substr(0, line.size() - 5));
    if (eol == std::string_view::npos) continue;
    std::string end_marker = "-----END " + block.type + "-----";
    size_t end = data.find(end_marker, eol);
    if (end == std::string_view::npos || data[end - 1] != '\n') continue;
    std::string_view inside = data.substr(eol + 1, end - eol - 1);
    // Headers ("Proc-Type: ...") come before the base64 body and end at a blank line.
    size_t first_eol = inside.find('\n');
    if (inside.substr(0, first_eol).find(':') != std::string_view::npos) block.has_headers = true;
    for (char c : inside) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') block.body += c;
    }
    pos = eol + 1;  // a broken block is skipped, the scan goes on inside it
    if (!block.has_headers) pos = end + end_marker.size();
    return block;
  }
  return std::nullopt;
}

Result<> ParseCertificate(std::string_view der) {
  Result<const libcrypto::Api*> crypto = libcrypto::Load();
  if (!crypto) return crypto.error();
  const libcrypto::Api& api = **crypto;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = api.d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // Trailing bytes after the certificate mean the block is not one certificate.
  const bool whole = cert != nullptr && p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
  if (cert != nullptr) api.X509_free(cert);
  api.ERR_clear_error();
  if (cert == nullptr) return Error("the data is not a DER-encoded X.509 certificate");
  if (!whole) return Error("the data holds more than one X.509 certificate");
  return {};
}

}  // namespace platform::pem
