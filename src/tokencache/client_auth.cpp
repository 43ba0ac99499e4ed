/*
 * Remembers which of two authentication methods a client last used with success at a token
 * endpoint, as JSON records handed to KeptRecords. Put stores the endpoint and client ID beside
 * the method, and Method hands the method back only when both match what was asked for.
 */
#include "tokencache/client_auth.h"

#include <nlohmann/json.hpp>

#include "platform/kubeconfig/kubeconfig.h"

namespace tokencache {

using platform::Result;

namespace {

// The record's key: the endpoint and the client, each with its length in front, so
// that no two pairs spell the same text.
std::string ClientAuthKey(const std::string& tokenURL, const std::string& clientID) {
  // "abc" and "id" give "3:abc", a newline and "2:id".
  return std::to_string(tokenURL.size()) + ":" + tokenURL + "\n" + std::to_string(clientID.size()) + ":" + clientID;
}

}  // namespace

ClientAuthCache::ClientAuthCache(std::string dir, std::string under) : records_(std::move(dir), std::move(under)) {}

std::optional<std::string_view> ClientAuthCache::Method(const std::string& tokenURL,
                                                        const std::string& clientID) const {
  std::optional<nlohmann::json> record = records_.Read(ClientAuthKey(tokenURL, clientID));
  if (!record) return std::nullopt;
  auto text = [&](const char* key) {
    auto it = record->find(key);
    return it != record->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // A missing or non-text field reads as empty here, so it fails the match for a non-empty
  // endpoint or client.
  if (text("token_endpoint") != tokenURL || text("client_id") != clientID) return std::nullopt;
  const std::string method = text("method");
  for (std::string_view known : {kClientSecretBasic, kClientSecretPost}) {
    // Returns the constant rather than `method`, a local string that a returned view would
    // outlive.
    if (method == known) return known;
  }
  return std::nullopt;
}

Result<> ClientAuthCache::Put(const std::string& tokenURL, const std::string& clientID, std::string_view method) {
  return records_.Write(ClientAuthKey(tokenURL, clientID),
                        {{"token_endpoint", tokenURL}, {"client_id", clientID}, {"method", std::string(method)}});
}

Result<ClientAuthCache> DefaultClientAuthCache() {
  auto dir = platform::kubeconfig::CacheDir();
  if (!dir) return dir.error();
  return ClientAuthCache(dir->path + "/client_auth", dir->home);
}

}  // namespace tokencache
