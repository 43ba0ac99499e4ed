/*
 * Copies getenv's answer into an owned string, keeping unset (nullopt) distinct from set but
 * empty.
 */
#include "platform/base/environment.h"

#include <cstdlib>

namespace platform::environment {

std::optional<std::string> Get(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace platform::environment
