/*
 * Looks up the listed libcrypto functions by name and stores them in one table; a single failed
 * lookup makes the whole load fail with its error.
 */
#include "platform/crypto/internal/libcrypto.h"

#include "platform/base/dynlib.h"

namespace platform::libcrypto {

Result<const Api*> Load() {
  return dynlib::LoadTable<Api>("libcrypto.so.3", [](const dynlib::Library& lib, Api& api) -> Result<> {
#define KESTREL_LIBCRYPTO_RESOLVE(name) \
  if (Result<> r = lib.Resolve(#name, api.name); !r) return r;
    KESTREL_LIBCRYPTO_FUNCTIONS(KESTREL_LIBCRYPTO_RESOLVE)
#undef KESTREL_LIBCRYPTO_RESOLVE
    return {};
  });
}

}  // namespace platform::libcrypto
