/*
 * Fills the table of cjose functions by looking up each listed name in the library; the first
 * failed lookup ends the load with its error.
 */
#include "platform/crypto/internal/libcjose.h"

#include "platform/base/dynlib.h"

namespace platform::libcjose {

Result<const Api*> Load() {
  return dynlib::LoadTable<Api>("libcjose.so.0", [](const dynlib::Library& lib, Api& api) -> Result<> {
#define KESTREL_LIBCJOSE_RESOLVE(name) \
  if (Result<> r = lib.Resolve(#name, api.name); !r) return r;
    KESTREL_LIBCJOSE_FUNCTIONS(KESTREL_LIBCJOSE_RESOLVE)
#undef KESTREL_LIBCJOSE_RESOLVE
    return {};
  });
}

}  // namespace platform::libcjose
