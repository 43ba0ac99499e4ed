// Reading and writing v2alpha1 records (see clientconfig/codec.h
// for the rules).
#pragma once

#include <nlohmann/json.hpp>

#include "clientconfig/v2alpha1.h"
#include "platform/error.h"
#include "platform/yaml.h"

namespace clientconfig::v2alpha1 {

platform::Result<ClientConfig> DecodeClientConfig(const platform::yaml::Node& doc);
nlohmann::json EncodeClientConfig(const ClientConfig& config);

platform::Result<ClientConfigList> DecodeClientConfigList(const platform::yaml::Node& doc);
nlohmann::json EncodeClientConfigList(const ClientConfigList& list);

}  // namespace clientconfig::v2alpha1
