/*
 * Joins the YAML library to the record codecs: reading parses text to a node and then to JSON,
 * writing goes the other way, and a parse error is passed on unchanged.
 */
#include "crd/clientconfig/document.h"

#include "crd/clientconfig/codec.h"
#include "platform/yaml.h"

namespace crd::clientconfig {

platform::Result<nlohmann::ordered_json> ReadDocument(std::string_view text) {
  auto node = platform::yaml::Parse(text);
  if (!node) return node.error();
  return platform::yaml::ToOrderedJSON(*node);
}

// nlohmann::json keeps object keys sorted, so an order read earlier is not restored.
platform::Result<std::string> WriteDocument(const nlohmann::json& doc) {
  return platform::yaml::Emit(platform::yaml::FromJSON(doc));
}

platform::Result<meta::TypeMeta> DecodeTypeMeta(const nlohmann::ordered_json& doc) {
  return codec::DecodeDocument<meta::TypeMeta>(doc);
}

}  // namespace crd::clientconfig
