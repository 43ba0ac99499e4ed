// Reading the documents of login configurations.
#include "clientconfig/document.h"
#include "clientconfig/load.h"
#include "clientconfig/v1alpha1_codec.h"
#include "clientconfig/v2alpha1_codec.h"
#include "platform/base/format.h"

namespace clientconfig {

using platform::Errorf;
using platform::Result;

// The document is parsed once, and the same node serves both the version check and the full
// decode. The apiVersion must match exactly; any other text ends in the unsupported error. Both
// accepted versions come back as a v2alpha1 record.
Result<v2alpha1::ClientConfig> ReadCluster(std::string_view document) {
  auto doc = clientconfig::ReadDocument(document);
  if (!doc) return Errorf("unable to unmarshal data to detect APIVersion type of ClientConfig : %v", doc.error());
  auto type = clientconfig::DecodeTypeMeta(*doc);
  if (!type) return Errorf("unable to unmarshal data to detect APIVersion type of ClientConfig : %v", type.error());
  if (type->APIVersion == v2alpha1::APIVersion()) {
    auto config = codec::DecodeDocument<v2alpha1::ClientConfig>(*doc);
    if (!config) return Errorf("unable to unmarshal v2alpha1 ClientConfig: %v", config.error());
    // A lone method becomes the preferred one, replacing whatever the document gave: a single
    // method named "corp" sets "corp". With none, or with two or more, the document's own value
    // stands.
    if (config->Spec.AuthMethods && config->Spec.AuthMethods->size() == 1) {
      config->Spec.PreferredAuthentication = config->Spec.AuthMethods->front().Name;
    }
    return config;
  }
  if (type->APIVersion == v1alpha1::APIVersion()) {
    auto old = codec::DecodeDocument<v1alpha1::ClientConfig>(*doc);
    if (!old) return Errorf("unable to unmarshal v1alpha1 ClientConfig: %v", old.error());
    return detail::UpgradeFromV1alpha1(*old);
  }
  return Errorf("unsupported APIVersion %s", type->APIVersion);
}

Result<std::vector<v2alpha1::ClientConfig>> ParseClientConfigList(const LoginConfigSource& source) {
  const Result<std::string>& data = source.Text();
  if (!data) return Errorf("unable to parse ClientConfig List: %v", data.error());
  // The pieces are string_views, so the text held by data has to stay alive until the loop is
  // done.
  std::vector<std::string_view> pieces = SplitDocuments(*data);
  std::vector<v2alpha1::ClientConfig> configs;
  configs.reserve(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto config = ReadCluster(pieces[i]);
    // The index counts from zero, so a failure in the third document is reported as ClientConfig
    // 2. One bad document discards the configs already read.
    if (!config) return Errorf("unable to parse ClientConfig %d in file : %v", i, config.error());
    configs.push_back(std::move(*config));
  }
  return configs;
}

// Wrapping the path explicitly selects the other overload; the temporary source lives until that
// call returns.
Result<std::vector<v2alpha1::ClientConfig>> ParseClientConfigList(std::string_view path) {
  return ParseClientConfigList(LoginConfigSource(std::string(path)));
}

Result<v2alpha1::ClientConfig> ReadClientConfig(std::string_view path, std::string_view cluster) {
  return ReadClientConfig(LoginConfigSource(std::string(path)), cluster);
}

// The whole list is parsed before the search, so a bad document for another cluster fails this
// lookup too. Names must match exactly, and the first of several duplicates wins.
Result<v2alpha1::ClientConfig> ReadClientConfig(const LoginConfigSource& source, std::string_view cluster) {
  auto configs = ParseClientConfigList(source);
  if (!configs) return Errorf("unable to parse ClientConfig file: %v", configs.error());
  for (auto& config : *configs) {
    // The element belongs to the local vector, so it can be moved out instead of copied.
    if (config.Spec.Name == cluster) return std::move(config);
  }
  return Errorf("unable to find %s cluster in config file", cluster);
}

}  // namespace clientconfig
