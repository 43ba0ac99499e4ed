/*
 * Parses a YAML file, or converts it to JSON on top of that, and turns a failed step into both a
 * recorded test failure and an exception.
 */
#include "testkit/yaml_file.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "testkit/tempdir.h"

namespace testkit {
namespace {

[[noreturn]] void Fail(const std::filesystem::path& path, const std::string& why) {
  ADD_FAILURE() << path.string() << ": " << why;
  throw std::runtime_error(path.string() + ": " + why);
}

}  // namespace

platform::yaml::Node ReadYAML(const std::filesystem::path& path) {
  // Checked first because ReadFile returns "" for a missing file, and that would go on to the
  // parser.
  if (!std::filesystem::exists(path)) Fail(path, "no such file");
  platform::Result<platform::yaml::Node> doc = platform::yaml::Parse(ReadFile(path));
  if (!doc) Fail(path, doc.error().Message());
  return std::move(*doc);
}

nlohmann::json ReadYAMLAsJSON(const std::filesystem::path& path) {
  platform::Result<nlohmann::json> json = platform::yaml::ToJSON(ReadYAML(path));
  if (!json) Fail(path, json.error().Message());
  return std::move(*json);
}

}  // namespace testkit
