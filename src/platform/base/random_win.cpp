/*
 * Fills a string from the system's preferred generator, in pieces because BCryptGenRandom takes a
 * 32-bit length.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <algorithm>
#include <climits>

#include "platform/base/format.h"
#include "platform/base/random.h"

namespace platform::random {

Result<std::string> Bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t have = 0; have < n;) {
    // In a 64-bit build, 5368709120 bytes take two calls: 4294967295, then 1073741825.
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(n - have, ULONG_MAX));
    const NTSTATUS status =
        BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + have), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) return Errorf("BCryptGenRandom: status 0x%08lx", static_cast<unsigned long>(status));
    have += chunk;
  }
  return out;
}

}  // namespace platform::random
