// libFuzzer target for what `status` reads and shows: any bytes as a kubeconfig user
// entry, as the claims of a token, and as a bearer token. The entry is read or named
// as another kind, never with a crash; each claim shown is bounded; the listing holds
// no control character but its line breaks, and the JSON document always parses.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "platform/yaml/yaml.h"
#include "status/report.h"

namespace {

void CheckIdentity(const status::Identity& who) {
  for (const std::string* claim : {&who.Issuer, &who.Subject, &who.Email}) {
    fuzz::Check(claim->size() <= status::kMaxClaimBytes + 64, "a claim shown unbounded", *claim);
  }
  fuzz::Check(who.Groups.size() <= status::kMaxGroups, "more groups shown than the bound");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  status::Report report;

  if (auto node = platform::yaml::Parse(text); node && node->IsMapping()) {
    status::ContextStatus st = status::detail::EntryStatus(*node, nullptr, "no token cache here");
    if (st.Who) CheckIdentity(*st.Who);
    st.Context = "entry";
    report.Contexts.push_back(std::move(st));
  }
  auto claims = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!claims.is_discarded()) {
    status::ContextStatus st;
    st.Context = "claims";
    st.Kind = status::Form::kBearerToken;
    st.Who = status::detail::IdentityOf(claims);
    CheckIdentity(*st.Who);
    report.Contexts.push_back(std::move(st));
  }
  const platform::yaml::Node bearer =
      platform::yaml::Node::Mapping({{"token", platform::yaml::Node::Text(std::string(text))}});
  status::ContextStatus st = status::detail::EntryStatus(bearer, nullptr, "");
  if (st.Who) CheckIdentity(*st.Who);
  st.Context = std::string(text);  // names from the kubeconfig are outside text too
  report.Contexts.push_back(std::move(st));

  const platform::Time now = std::chrono::system_clock::now();
  const std::string listing = status::detail::FormatText(report, now);
  for (const char c : listing) {
    const auto u = static_cast<unsigned char>(c);
    fuzz::Check(c == '\n' || (u >= 0x20 && u != 0x7f), "a control character in the listing", listing);
  }
  const std::string json = status::detail::FormatJSON(report, now);
  fuzz::Check(!nlohmann::json::parse(json, nullptr, false).is_discarded(), "a JSON document that does not parse", json);
  return 0;
}
