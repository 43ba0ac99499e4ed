// JSON from outside: parsed within a nesting limit, and named in messages.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "platform/base/error.h"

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

// One field of an answer's JSON object and where its value goes.
struct JSONField {
  std::string_view key;
  // An optional number stays empty when the key is absent or null.
  std::variant<std::string*, std::int64_t*, std::int32_t*, std::optional<std::int64_t>*, bool*, const nlohmann::json**>
      into;
};

// Decodes the fields of an answer the way the services that send them read JSON: a key
// matches a field without regard to case (an exact match wins), other keys and null
// values are ignored, and a null document leaves every field as it was. A value of the
// wrong type fails with "json: cannot unmarshal string into field expires_in of type
// int64" (`type_name` names the whole object when the document is not one); only
// numbers are quoted, never texts, which may be credentials.
Result<> DecodeJSONObject(const nlohmann::json& doc, std::span<const JSONField> fields, std::string_view type_name);

}  // namespace platform
