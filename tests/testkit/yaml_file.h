// Reading back the YAML files the code under test writes (kubeconfigs, login
// configurations) to look at what they hold.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/yaml/yaml.h"

namespace testkit {

// The document in the file. A file that cannot be read or parsed fails the test and
// throws, so nothing is looked up in a document that is not there.
platform::yaml::Node ReadYAML(const std::filesystem::path& path);
// The same, as JSON, for comparing whole entries.
nlohmann::json ReadYAMLAsJSON(const std::filesystem::path& path);

}  // namespace testkit
