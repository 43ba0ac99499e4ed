// Providers' discovery documents kept between runs, so that a refresh costs the token
// request alone: ~/.kube/cache/kestrel/discovery/<SHA-256 of the issuer>.json, kept as
// KeptRecords keeps its records. A document is kept as long as the provider's
// Cache-Control allows (max-age), never longer than a day, and not at all under no-store
// or no-cache.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/base/error.h"
#include "tokencache/kept_records.h"

namespace tokencache {

inline constexpr std::chrono::seconds kMaxDiscoveryAge{24 * 3600};

// How long an answer with this Cache-Control may be kept: max-age (at most a day), a
// day when the header says nothing, nothing under no-store, no-cache or max-age=0.
std::chrono::seconds DiscoveryLifetime(std::string_view cache_control);

class DiscoveryCache {
 public:
  // In `dir`, made private below `under` as FileStore's is; DefaultDiscoveryCache() gives
  // the person's.
  explicit DiscoveryCache(std::string dir, std::string under = {});
  // The document fetched for `issuer` while it is still fresh; nothing when there is
  // none, it is stale, or it cannot be read.
  std::optional<std::string> Fresh(const std::string& issuer) const;
  // Keeps the document for `lifetime`; a zero lifetime removes any kept one.
  platform::Result<> Put(const std::string& issuer, const std::string& document, std::chrono::seconds lifetime);

 private:
  KeptRecords records_;
};

platform::Result<DiscoveryCache> DefaultDiscoveryCache();

}  // namespace tokencache
