// libFuzzer target for the YAML document model: any bytes as the text of a login
// configuration or a kubeconfig file. Reading ends in documents or an error, never a
// crash, a hang or an unbounded allocation (alias bombs, deep nesting). A document
// that was read is written in canonical form and must read back as the same tree,
// since the kubeconfig writer rewrites files kubectl reads; its JSON form (which the
// ClientConfig reader uses) must be built or refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "platform/yaml/yaml.h"

namespace yaml = platform::yaml;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto docs = yaml::ParseAll(text);
  if (!docs) {
    fuzz::Check(!docs.error().Message().empty(), "ParseAll failed without a message");
    return 0;
  }
  // The first document alone reads the same, whatever follows it.
  auto first = yaml::Parse(text);
  fuzz::Check(first.has_value(), "Parse failed where ParseAll did not", first ? "" : first.error().Message());
  fuzz::Check(*first == (docs->empty() ? yaml::Node() : docs->front()), "Parse and ParseAll disagree");

  for (const yaml::Node& doc : *docs) {
    auto written = yaml::Emit(doc);
    if (!written) continue;  // text that is not UTF-8 (from escapes) is refused
    auto again = yaml::Parse(*written);
    fuzz::Check(again.has_value(), "written document does not parse", *written);
    fuzz::Check(*again == doc, "written document reads back as another tree", *written);
    if (auto json = yaml::ToJSON(doc)) {
      const std::string dumped = json->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      fuzz::Check(!dumped.empty(), "empty JSON text");
      (void)yaml::FromJSON(*json);
    }
    if (auto ordered = yaml::ToOrderedJSON(doc)) (void)yaml::FromJSON(*ordered);
  }
  return 0;
}
