// Naming JSON values in messages.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace platform {

// The name of a JSON value's type in messages ("string", "number", "bool", "object",
// "array", "binary"); "<nil>" for null.
std::string JSONTypeName(const nlohmann::json& v);

}  // namespace platform
