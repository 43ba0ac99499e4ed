#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/wide.h"
#include "platform/crypto/internal/cng.h"

namespace platform::cng {

namespace {

struct OpenedProvider {
  const wchar_t* algorithm;
  Result<BCRYPT_ALG_HANDLE> handle;
};

}  // namespace

Error StatusError(std::string_view what, NTSTATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
  return Errorf("%s failed (NTSTATUS %s)", what, code);
}

// Providers are few (a hash or a key type each) and never closed: opening one costs more
// than any digest the program takes, and a failure (an algorithm the system lacks) is
// kept as well, so it is not retried on every key.
Result<BCRYPT_ALG_HANDLE> Provider(const wchar_t* algorithm) {
  static std::mutex mu;
  static std::vector<OpenedProvider> opened;
  std::lock_guard lock(mu);
  for (const OpenedProvider& p : opened) {
    if (std::wstring_view(p.algorithm) == algorithm) return p.handle;
  }
  BCRYPT_ALG_HANDLE handle = nullptr;
  const NTSTATUS status = BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, 0);
  Result<BCRYPT_ALG_HANDLE> result = handle;
  if (!BCRYPT_SUCCESS(status)) {
    result = StatusError("opening the system's " + wide::ToUtf8(algorithm) + " provider", status);
  }
  opened.push_back({algorithm, result});
  return result;
}

Result<std::string> Hash(const wchar_t* algorithm, std::initializer_list<std::string_view> parts) {
  Result<BCRYPT_ALG_HANDLE> provider = Provider(algorithm);
  if (!provider) return provider.error();
  DWORD length = 0;
  ULONG got = 0;
  NTSTATUS status =
      BCryptGetProperty(*provider, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length), sizeof length, &got, 0);
  if (!BCRYPT_SUCCESS(status)) return StatusError("reading the hash length", status);
  BCRYPT_HASH_HANDLE hash = nullptr;
  status = BCryptCreateHash(*provider, &hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) return StatusError("starting a hash", status);
  std::string out(length, '\0');
  for (std::string_view part : parts) {
    // BCryptHashData counts its input in 32 bits.
    while (BCRYPT_SUCCESS(status) && !part.empty()) {
      const ULONG n = static_cast<ULONG>(std::min<std::size_t>(part.size(), 1u << 30));
      status = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(part.data())), n, 0);
      part.remove_prefix(n);
    }
  }
  if (BCRYPT_SUCCESS(status)) status = BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(out.data()), length, 0);
  BCryptDestroyHash(hash);
  if (!BCRYPT_SUCCESS(status)) return StatusError("hashing", status);
  return out;
}

}  // namespace platform::cng
