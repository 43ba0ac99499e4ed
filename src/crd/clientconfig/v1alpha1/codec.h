// Reading and writing v1alpha1 records in their JSON form (see crd/clientconfig/codec.h
// for the rules).
#pragma once

#include <nlohmann/json.hpp>

#include "crd/clientconfig/v1alpha1/types.h"
#include "platform/error.h"

namespace crd::clientconfig::v1alpha1 {

platform::Result<ClientConfig> DecodeClientConfig(const nlohmann::ordered_json& doc);
nlohmann::json EncodeClientConfig(const ClientConfig& config);

platform::Result<ClientConfigList> DecodeClientConfigList(const nlohmann::ordered_json& doc);
nlohmann::json EncodeClientConfigList(const ClientConfigList& list);

}  // namespace crd::clientconfig::v1alpha1
