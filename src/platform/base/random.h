// Cryptographically secure random bytes from the kernel (getrandom), which needs no
// library and no open file.
#pragma once

#include <cstddef>
#include <string>

#include "platform/base/error.h"

namespace platform::random {

// `n` random bytes; blocks only until the kernel's pool is first initialised.
Result<std::string> Bytes(std::size_t n);

}  // namespace platform::random
