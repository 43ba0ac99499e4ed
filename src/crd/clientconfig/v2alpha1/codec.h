// Reading and writing v2alpha1 records (see crd/clientconfig/codec.h
// for the rules).
#pragma once

#include <nlohmann/json.hpp>

#include "crd/clientconfig/v2alpha1/types.h"
#include "platform/error.h"
#include "platform/yaml.h"

namespace crd::clientconfig::v2alpha1 {

platform::Result<ClientConfig> DecodeClientConfig(const platform::yaml::Node& doc);
nlohmann::json EncodeClientConfig(const ClientConfig& config);

platform::Result<ClientConfigList> DecodeClientConfigList(const platform::yaml::Node& doc);
nlohmann::json EncodeClientConfigList(const ClientConfigList& list);

}  // namespace crd::clientconfig::v2alpha1
