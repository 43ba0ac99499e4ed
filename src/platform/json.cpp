/*
 * Maps a JSON value to the type word shown in messages, with integers and floats alike as
 * "number".
 */
#include "platform/json.h"

#include <nlohmann/json.hpp>

namespace platform {

std::string JSONTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    // The library marks the result of a failed, non-throwing parse as discarded; it holds no
    // value, so it reads like null.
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

}  // namespace platform
