/*
 * Opens libcrypto.so.3 at run time and resolves one process-wide table of its functions.
 */
#include "platform/libcrypto.h"

#include "platform/dynlib.h"

namespace platform::libcrypto {

namespace {

Result<Api> LoadOnce() {
  Result<dynlib::Library> lib = dynlib::Library::Open("libcrypto.so.3");
  if (!lib) return lib.error();
  Api api;
// Each listed name becomes one lookup; the first that fails ends the load, so no half-filled table
// is returned.
#define KESTREL_LIBCRYPTO_RESOLVE(name) \
  if (Result<> r = lib->Resolve(#name, api.name); !r) return r.error();
  KESTREL_LIBCRYPTO_FUNCTIONS(KESTREL_LIBCRYPTO_RESOLVE)
#undef KESTREL_LIBCRYPTO_RESOLVE
  return api;
}

}  // namespace

Result<const Api*> Load() {
  static const Result<Api> api = LoadOnce();
  if (!api) return api.error();
  return &*api;
}

}  // namespace platform::libcrypto
