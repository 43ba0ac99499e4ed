// The HTTP client's trust pool: the certificates added to it, whatever the system keeps
// its own roots in (http_trust_posix.cpp, http_trust_win.cpp).
#include "platform/net/internal/http_trust.h"

#include <optional>

#include "platform/base/base64.h"
#include "platform/base/format.h"
#include "platform/crypto/pem.h"
#include "platform/net/internal/http_curl.h"

namespace platform::http {

namespace {

// Base64 is cut into lines of 64 characters; the last may be shorter, so 100 characters give lines
// of 64 and 36.
std::string EncodePemCertificate(std::string_view der) {
  std::string b64 = base64::StdEncode(der);
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out.append(b64, i, 64).append("\n");
  out += "-----END CERTIFICATE-----\n";
  return out;
}

}  // namespace

Result<> TrustPool::LoadSystemRoots() {
  std::lock_guard lock(mu_);
  return LoadSystemRootsLocked();
}

// Returns how many certificates were taken; 0 is a success, and a certificate given twice counts
// twice. The roots are loaded first because that step assigns blob_ afresh and would discard
// anything added before it.
Result<int> TrustPool::Add(std::string_view pem) {
  std::lock_guard lock(mu_);
  if (Result<> r = LoadSystemRootsLocked(); !r) return r.error();
  std::string added;
  int count = 0;
  size_t pos = 0;
  while (std::optional<pem::Block> block = pem::NextBlock(pem, pos)) {
    if (block->type != "CERTIFICATE" || block->has_headers) continue;
    Result<std::string> der = base64::StdDecode(block->body);
    if (!der || !pem::ParseCertificate(*der)) continue;
    // Encoding again from the DER gives each block its own closing newline, so blocks can be
    // joined whatever the input's layout.
    added += EncodePemCertificate(*der);
    ++count;
  }
  if (count > 0) {
    // Requests in flight keep the text they started with.
    blob_ = std::make_shared<const std::string>((blob_ ? *blob_ : std::string()) + added);
  }
  return count;
}

// Text without a usable certificate gives an empty pool, not an error.
Result<std::shared_ptr<TrustPool>> NewTrustPool(std::string_view pem) {
  auto pool = std::make_shared<TrustPool>(false);
  Result<int> added = pool->Add(pem);
  if (!added) return added.error();
  return pool;
}

Result<> TrustPEM(std::string_view pem, std::string_view label) {
  if (pem.empty()) return {};
  if (auto roots = LoadSystemRoots(); !roots) return Errorf("could not get system cert pool: %v", roots.error());
  auto added = AddTrustedCertificates(pem);
  if (!added) return Errorf("could not get system cert pool: %v", added.error());
  // Add skips what it cannot parse, so this fails only when nothing was usable; one good
  // certificate among bad ones passes.
  if (*added == 0) return Errorf("could not append %s CA certificate to certificate pool", label);
  return {};
}

std::string TransferFailure(const libcurl::Api& api, CURLcode code, const char* errbuf, const TrustCheck* check) {
  // The check's own refusal comes first, since curl knows only that a callback aborted the
  // transfer.
  if (check != nullptr && !check->Refusal().empty()) return check->Refusal();
  return errbuf[0] != '\0' ? std::string(errbuf) : std::string(api.easy_strerror(code));
}

}  // namespace platform::http
