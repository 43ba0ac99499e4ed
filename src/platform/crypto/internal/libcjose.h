// The part of cjose we call, loaded on first use (see dynlib.h): only a login that
// verifies an ID token needs it, and linking it would cost every start of the program.
// Only platform code includes this.
#pragma once

#include <cjose/error.h>
#include <cjose/jwk.h>
#include <cjose/jws.h>

#include "platform/base/error.h"

namespace platform::libcjose {

#define KESTREL_LIBCJOSE_FUNCTIONS(X) \
  X(cjose_jwk_import)                 \
  X(cjose_jwk_release)                \
  X(cjose_jws_import)                 \
  X(cjose_jws_verify)                 \
  X(cjose_jws_get_plaintext)          \
  X(cjose_jws_release)

struct Api {
#define KESTREL_LIBCJOSE_MEMBER(name) decltype(&::name) name = nullptr;
  KESTREL_LIBCJOSE_FUNCTIONS(KESTREL_LIBCJOSE_MEMBER)
#undef KESTREL_LIBCJOSE_MEMBER
};

// Loads libcjose.so.0 the first time it is called; later calls return the same table,
// or the same error.
Result<const Api*> Load();

}  // namespace platform::libcjose
