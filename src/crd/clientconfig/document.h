// YAML text to and from the JSON form the record codecs work on.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "crd/clientconfig/meta.h"
#include "platform/error.h"

namespace crd::clientconfig {

// The JSON form of the first YAML document of `text`, keys in document order; null
// for empty or comment-only text. Later documents in the text are not read.
platform::Result<nlohmann::ordered_json> ReadDocument(std::string_view text);

// The YAML text of a JSON form, in the order of its keys, ending with a newline.
platform::Result<std::string> WriteDocument(const nlohmann::json& doc);

// Only the kind and apiVersion of a document's JSON form, by the usual reading rules.
platform::Result<meta::TypeMeta> DecodeTypeMeta(const nlohmann::ordered_json& doc);

}  // namespace crd::clientconfig
