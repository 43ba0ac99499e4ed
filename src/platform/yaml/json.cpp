/*
 * Turns JSON text into nlohmann values, writes values back as compact bytes, and copies fields of
 * an object into the caller's variables. Both parsers run a flat bracket scan first, so text
 * nested too deeply is turned away before the library builds a tree, and library exceptions become
 * Result errors here. Decoding goes field by field: a key lookup, a check picked by the target's
 * pointer type, then the store. Nothing is shared between calls except one constant error.
 */
#include "platform/yaml/json.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace platform {

namespace {

// The deepest nesting of arrays and objects in `text`, counted without recursion and
// without regard to whether the rest is valid; brackets inside strings do not count.
int NestingDepth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        // The byte after a backslash is skipped whatever it is, so `\"` does not close the string
        // while the quote in `\\"` does.
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      // One level past the limit settles the answer: 513 open brackets return 513 and the rest of
      // the text is not scanned.
      if (deepest > kMaxJSONDepth) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Stray closers must not push the count below zero, or they would hide later nesting: "]][["
      // counts as 2, not 0.
      --depth;
    }
  }
  return deepest;
}

}  // namespace

const Error& ErrJSONTooDeep() {
  static const Error err(Sprintf("JSON nested deeper than %d levels", kMaxJSONDepth));
  return err;
}

Result<nlohmann::json> ParseJSON(std::string_view text) {
  if (NestingDepth(text) > kMaxJSONDepth) return ErrJSONTooDeep();
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // Only the offset is passed on, because the library's own message includes the last token it
    // read.
    return Errorf("invalid JSON at byte %d", e.byte);
  } catch (const nlohmann::json::exception&) {
    // A number no double can hold, such as 1e999, lands here: the library reports it as
    // out_of_range rather than parse_error.
    return Error("invalid JSON");
  }
}

Result<nlohmann::json> ParseFirstJSON(std::string_view text) {
  // The scan covers the whole text, so deep nesting after the first value also fails the call.
  if (NestingDepth(text) > kMaxJSONDepth) return ErrJSONTooDeep();
  // Reading from a stream stops after the first value instead of demanding the end.
  std::istringstream in{std::string(text)};
  nlohmann::json v;
  try {
    in >> v;
  } catch (const nlohmann::json::parse_error& e) {
    return Errorf("invalid JSON at byte %d", e.byte);
  } catch (const nlohmann::json::exception&) {
    return Error("invalid JSON");
  }
  return v;
}

std::string MarshalJSON(const nlohmann::ordered_json& v) {
  // -1 means no line breaks or indentation, and false leaves UTF-8 unescaped. The library's
  // default handler would throw on invalid UTF-8 instead of replacing it.
  const std::string plain = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const char c = plain[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < plain.size() && plain[i + 1] == '\x80' &&
               (plain[i + 2] == '\xa8' || plain[i + 2] == '\xa9')) {
      // U+2028 and U+2029 end lines in some readers; they only occur inside strings.
      out += plain[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // U+2028 is the bytes e2 80 a8; the loop's own ++i steps over the first, so two more are
      // skipped here.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string JSONTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return "<nil>";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_float:
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "number";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::binary:
      return "binary";
  }
  return "<nil>";
}

namespace {

// The value under `key`, or under a key equal to it without regard to case.
const nlohmann::json* FindFolded(const nlohmann::json& object, std::string_view key) {
  // `object` must be a JSON object. When several keys differ only in case and none is exact, the
  // first in the library's sorted order wins: "TOKEN" before "Token".
  if (auto exact = object.find(key); exact != object.end()) return &*exact;
  for (const auto& [name, value] : object.items()) {
    if (EqualFold(name, key)) return &value;
  }
  return nullptr;
}

template <typename Int>
Result<> DecodeInt(const nlohmann::json& v, std::string_view key, const char* int_name, Int* into) {
  bool fits = false;
  // Unsigned is tested first because is_number_integer is true for it as well. 3000000000 meant
  // for an int32 is compared with 2147483647 here and refused.
  if (v.is_number_unsigned()) {
    fits = v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
  } else if (v.is_number_integer()) {
    const std::int64_t n = v.get<std::int64_t>();
    fits = n >= std::numeric_limits<Int>::min() && n <= std::numeric_limits<Int>::max();
  }
  // A float matches neither branch above, so 1.0 is refused even though it is whole. Past this
  // check the value lies within Int's range, so reading it as int64 and narrowing it loses
  // nothing.
  if (!fits) {
    const std::string what = v.is_number() ? "number " + v.dump() : JSONTypeName(v);
    return Errorf("json: cannot unmarshal %s into field %s of type %s", what, key, int_name);
  }
  *into = static_cast<Int>(v.get<std::int64_t>());
  return {};
}

}  // namespace

Result<> DecodeJSONObject(const nlohmann::json& doc, std::span<const JSONField> fields, std::string_view type_name) {
  if (doc.is_null()) return {};
  if (!doc.is_object())
    return Errorf("json: cannot unmarshal %s into a value of type %s", JSONTypeName(doc), type_name);
  // Targets are written as the loop goes, so when a later field fails, the earlier ones already
  // hold their new values.
  for (const JSONField& field : fields) {
    const nlohmann::json* v = FindFolded(doc, field.key);
    if (v == nullptr || v->is_null()) continue;
    auto wrong = [&](const char* want) {
      return Errorf("json: cannot unmarshal %s into field %s of type %s", JSONTypeName(*v), field.key, want);
    };
    // The last branch accepts a value of whatever type and stores a pointer into `doc`, which must
    // therefore outlive the caller's use of it.
    Result<> decoded = std::visit(
        [&](auto* into) -> Result<> {
          using T = std::remove_pointer_t<decltype(into)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (!v->is_string()) return wrong("string");
            *into = v->get<std::string>();
          } else if constexpr (std::is_same_v<T, bool>) {
            if (!v->is_boolean()) return wrong("bool");
            *into = v->get<bool>();
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return DecodeInt(*v, field.key, "int64", into);
          } else if constexpr (std::is_same_v<T, std::int32_t>) {
            return DecodeInt(*v, field.key, "int32", into);
          } else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
            // Decoding into a local first leaves the caller's optional untouched when the number
            // is refused.
            std::int64_t n = 0;
            if (auto r = DecodeInt(*v, field.key, "int64", &n); !r) return r;
            *into = n;
          } else {
            *into = v;
          }
          return {};
        },
        field.into);
    if (!decoded) return decoded;
  }
  return {};
}

}  // namespace platform
