/*
 * Opens libcjose.so.0 at run time and fills one process-wide table of its function pointers.
 */
#include "platform/libcjose.h"

#include "platform/dynlib.h"

namespace platform::libcjose {

namespace {

Result<Api> LoadOnce() {
  Result<dynlib::Library> lib = dynlib::Library::Open("libcjose.so.0");
  if (!lib) return lib.error();
  Api api;
#define KESTREL_LIBCJOSE_RESOLVE(name) \
  if (Result<> r = lib->Resolve(#name, api.name); !r) return r.error();
  KESTREL_LIBCJOSE_FUNCTIONS(KESTREL_LIBCJOSE_RESOLVE)
#undef KESTREL_LIBCJOSE_RESOLVE
  return api;
}

}  // namespace

Result<const Api*> Load() {
  // Concurrent first calls run LoadOnce just once, and a failure is kept as well, not retried.
  static const Result<Api> api = LoadOnce();
  if (!api) return api.error();
  return &*api;
}

}  // namespace platform::libcjose
