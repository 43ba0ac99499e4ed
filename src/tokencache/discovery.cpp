/*
 * Keeps discovery documents between runs, each in a record with its issuer and the Unix second at
 * which it expires. DiscoveryLifetime turns a Cache-Control header into a lifetime; Put adds a
 * lifetime to the current time, and Fresh compares the sum with the clock on a later run.
 */
#include "tokencache/discovery.h"

#include <nlohmann/json.hpp>

#include "platform/base/strings.h"
#include "platform/kubeconfig/kubeconfig.h"
#include "tokencache/session.h"

namespace tokencache {

using platform::Result;

namespace {

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Walks the comma-separated directives in turn. A refusal wins wherever it stands, so "max-age=60,
// no-store" gives zero; of several max-age values the last counts.
std::chrono::seconds DiscoveryLifetime(std::string_view cache_control) {
  std::chrono::seconds lifetime = kMaxDiscoveryAge;
  while (!cache_control.empty()) {
    const auto comma = cache_control.find(',');
    const std::string directive = platform::ToLower(platform::TrimSpace(cache_control.substr(0, comma)));
    cache_control = comma == std::string_view::npos ? std::string_view() : cache_control.substr(comma + 1);
    if (directive == "no-store" || directive == "no-cache") return std::chrono::seconds(0);
    if (directive.starts_with("max-age=")) {
      std::int64_t n = 0;
      for (char c : directive.substr(8)) {
        if (c < '0' || c > '9') return std::chrono::seconds(0);
        // Capping at each digit keeps a long number from overflowing: 100000 reaches 10000, then
        // stops at 86400 and stays there whatever follows.
        n = std::min<std::int64_t>(n * 10 + (c - '0'), kMaxDiscoveryAge.count());
      }
      lifetime = std::chrono::seconds(n);
    }
  }
  return lifetime;
}

DiscoveryCache::DiscoveryCache(std::string dir, std::string under) : records_(std::move(dir), std::move(under)) {}

std::optional<std::string> DiscoveryCache::Fresh(const std::string& issuer) const {
  std::optional<nlohmann::json> entry = records_.Read(issuer);
  if (!entry) return std::nullopt;
  const auto issuer_it = entry->find("issuer");
  const auto expires_it = entry->find("expires_at");
  const auto document_it = entry->find("document");
  if (issuer_it == entry->end() || expires_it == entry->end() || document_it == entry->end() ||
      !issuer_it->is_string() || !expires_it->is_number_integer() || !document_it->is_string()) {
    return std::nullopt;
  }
  // The expiry second itself is already stale: kept at 1000 for 60 seconds, a document is served
  // through 1059.
  if (issuer_it->get<std::string>() != issuer || expires_it->get<std::int64_t>() <= Now()) return std::nullopt;
  return document_it->get<std::string>();
}

Result<> DiscoveryCache::Put(const std::string& issuer, const std::string& document, std::chrono::seconds lifetime) {
  if (lifetime.count() <= 0) {
    // Without the removal, Fresh could go on serving an earlier document until its own expiry.
    records_.Remove(issuer);
    return {};
  }
  return records_.Write(issuer, {{"issuer", issuer}, {"expires_at", Now() + lifetime.count()}, {"document", document}});
}

Result<DiscoveryCache> DefaultDiscoveryCache() {
  auto dir = platform::kubeconfig::CacheDir();
  if (!dir) return dir.error();
  return DiscoveryCache(dir->path + "/discovery", dir->home);
}

}  // namespace tokencache
