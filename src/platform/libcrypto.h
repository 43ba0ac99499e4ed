// The part of OpenSSL's libcrypto we use directly (certificate parsing, digests), loaded on
// first use (see dynlib.h). Only platform code includes this.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include "platform/error.h"

namespace platform::libcrypto {

#define KESTREL_LIBCRYPTO_FUNCTIONS(X) \
  X(d2i_X509)                          \
  X(X509_free)                         \
  X(ERR_clear_error)                   \
  X(EVP_sha256)                        \
  X(EVP_Digest)                        \
  X(HMAC)

struct Api {
#define KESTREL_LIBCRYPTO_MEMBER(name) decltype(&::name) name = nullptr;
  KESTREL_LIBCRYPTO_FUNCTIONS(KESTREL_LIBCRYPTO_MEMBER)
#undef KESTREL_LIBCRYPTO_MEMBER
};

// Loads libcrypto.so.3 the first time it is called; later calls return the same table,
// or the same error.
Result<const Api*> Load();

}  // namespace platform::libcrypto
