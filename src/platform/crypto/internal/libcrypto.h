// The part of OpenSSL's libcrypto we use directly (certificate parsing, digests), loaded on
// first use (see dynlib.h). Only platform code includes this.
#pragma once

#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "platform/base/error.h"

namespace platform::libcrypto {

#define KESTREL_LIBCRYPTO_FUNCTIONS(X) \
  X(d2i_X509)                          \
  X(X509_free)                         \
  X(ERR_clear_error)                   \
  X(SHA256_Init)                       \
  X(SHA256_Update)                     \
  X(SHA256_Final)                      \
  X(SHA1)

// The SHA-256 functions are the direct ones that OpenSSL 3 marks deprecated: the EVP
// interface would first read the OpenSSL configuration and start its provider
// registry, which costs a token run several times its whole start-up budget.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct Api {
#define KESTREL_LIBCRYPTO_MEMBER(name) decltype(&::name) name = nullptr;
  KESTREL_LIBCRYPTO_FUNCTIONS(KESTREL_LIBCRYPTO_MEMBER)
#undef KESTREL_LIBCRYPTO_MEMBER
};
#pragma GCC diagnostic pop

// Loads libcrypto.so.3 the first time it is called; later calls return the same table,
// or the same error.
Result<const Api*> Load();

}  // namespace platform::libcrypto
