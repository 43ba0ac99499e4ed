/*
 * Thin wrappers that join the YAML library to the record codecs; parse, emit and decode errors
 * pass to the caller unchanged, without added context.
 */
#include "clientconfig/document.h"

#include "clientconfig/codec.h"

namespace clientconfig {

platform::Result<platform::yaml::Node> ReadDocument(std::string_view text) { return platform::yaml::Parse(text); }

platform::Result<std::string> WriteDocument(const nlohmann::json& doc) {
  return platform::yaml::Emit(platform::yaml::FromJSON(doc));
}

platform::Result<meta::TypeMeta> DecodeTypeMeta(const platform::yaml::Node& doc) {
  return codec::DecodeDocument<meta::TypeMeta>(doc);
}

}  // namespace clientconfig
