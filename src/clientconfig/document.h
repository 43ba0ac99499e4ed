// YAML text to and from what the record codecs work on: a parsed document for
// reading, the JSON form for writing.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "clientconfig/meta.h"
#include "platform/base/error.h"
#include "platform/yaml/yaml.h"

namespace clientconfig {

// The first YAML document of `text`; null for empty or comment-only text. Later
// documents in the text are not read.
platform::Result<platform::yaml::Node> ReadDocument(std::string_view text);

// The YAML text of a JSON form, in the order of its keys, ending with a newline.
platform::Result<std::string> WriteDocument(const nlohmann::json& doc);

// Only the kind and apiVersion of a document, by the usual reading rules.
platform::Result<meta::TypeMeta> DecodeTypeMeta(const platform::yaml::Node& doc);

}  // namespace clientconfig
