// JSON from outside: parsed within a nesting limit, and named in messages.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/error.h"

namespace platform {

// Deeper than any real document: answers nested further are refused before the JSON
// library, whose copies and dumps recurse once per level, ever sees them.
inline constexpr int kMaxJSONDepth = 512;

// Parses one JSON document. Fails with "JSON nested deeper than 512 levels" or
// "invalid JSON at byte N"; the message never quotes the input, which may hold secrets.
Result<nlohmann::json> ParseJSON(std::string_view text);
// Parses the JSON value at the start of `text` and ignores whatever follows it (a
// stream's first document); fails like ParseJSON.
Result<nlohmann::json> ParseFirstJSON(std::string_view text);
// The condition of the first of those failures: Is(err, ErrJSONTooDeep()).
const Error& ErrJSONTooDeep();

// Compact JSON text of `v`, with "<", ">", "&", U+2028 and U+2029 written as \u escapes
// (as the web-safe encoders of other clients write them) and invalid UTF-8 replaced by
// U+FFFD, so the same value always gives the same bytes.
std::string MarshalJSON(const nlohmann::ordered_json& v);

// The name of a JSON value's type in messages ("string", "number", "bool", "object",
// "array", "binary"); "<nil>" for null.
std::string JSONTypeName(const nlohmann::json& v);

}  // namespace platform
