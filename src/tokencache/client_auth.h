// How each client last got its credentials accepted at a provider's token endpoint,
// when that took a second request: ~/.kube/cache/kestrel/client_auth/<SHA-256 of the
// endpoint and client ID>.json, kept as KeptRecords keeps its records. The next run
// authenticates that way at once, and a provider that takes the client secret in the
// form only costs one refused request, once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "tokencache/kept_records.h"

namespace tokencache {

// The two ways a client with a secret authenticates, by their registered names.
inline constexpr std::string_view kClientSecretBasic = "client_secret_basic";
inline constexpr std::string_view kClientSecretPost = "client_secret_post";

class ClientAuthCache {
 public:
  // In `dir`, made private below `under` as KeptRecords' is; DefaultClientAuthCache()
  // gives the person's.
  explicit ClientAuthCache(std::string dir, std::string under = {});
  // kClientSecretBasic or kClientSecretPost, as kept for the client at that endpoint;
  // nothing when none is kept or the record does not hold up.
  std::optional<std::string_view> Method(const std::string& tokenURL, const std::string& clientID) const;
  platform::Result<> Put(const std::string& tokenURL, const std::string& clientID, std::string_view method);

 private:
  KeptRecords records_;
};

platform::Result<ClientAuthCache> DefaultClientAuthCache();

}  // namespace tokencache
