#include "tokencache/discovery.h"

#include <nlohmann/json.hpp>

#include "platform/base/filelock.h"
#include "platform/base/format.h"
#include "platform/base/osfile.h"
#include "platform/base/strings.h"
#include "platform/crypto/digest.h"
#include "platform/kubeconfig/kubeconfig.h"
#include "platform/yaml/json.h"
#include "tokencache/session.h"

namespace tokencache {

using platform::Errorf;
using platform::Result;

namespace {

// A discovery document is a few kilobytes; this is far beyond one.
constexpr std::size_t kMaxEntryBytes = 1 << 20;

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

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
        n = std::min<std::int64_t>(n * 10 + (c - '0'), kMaxDiscoveryAge.count());
      }
      lifetime = std::chrono::seconds(n);
    }
  }
  return lifetime;
}

DiscoveryCache::DiscoveryCache(std::string dir, std::string under)
    : dir_(std::move(dir)),
      under_(under.empty() ? platform::osfile::DirOf(platform::osfile::DirOf(dir_)) : std::move(under)) {}

Result<std::string> DiscoveryCache::PathOf(const std::string& issuer) const {
  auto sum = platform::digest::Sha256(issuer);
  if (!sum) return sum.error();
  return dir_ + "/" + platform::digest::HexEncode(*sum) + ".json";
}

std::optional<std::string> DiscoveryCache::Fresh(const std::string& issuer) const {
  auto path = PathOf(issuer);
  if (!path) return std::nullopt;
  auto file = platform::osfile::ReadFileNoFollow(*path, kMaxEntryBytes);
  if (!file || !platform::osfile::CheckPrivateFile(*path, file->info)) return std::nullopt;
  auto doc = platform::ParseJSON(file->data);
  if (!doc || !doc->is_object()) return std::nullopt;
  const nlohmann::json& entry = *doc;
  const auto issuer_it = entry.find("issuer");
  const auto expires_it = entry.find("expires_at");
  const auto document_it = entry.find("document");
  if (issuer_it == entry.end() || expires_it == entry.end() || document_it == entry.end() || !issuer_it->is_string() ||
      !expires_it->is_number_integer() || !document_it->is_string()) {
    return std::nullopt;
  }
  if (issuer_it->get<std::string>() != issuer || expires_it->get<std::int64_t>() <= Now()) return std::nullopt;
  return document_it->get<std::string>();
}

Result<> DiscoveryCache::Put(const std::string& issuer, const std::string& document, std::chrono::seconds lifetime) {
  auto path = PathOf(issuer);
  if (!path) return path.error();
  if (lifetime.count() <= 0) {
    (void)platform::osfile::Remove(*path);
    return {};
  }
  if (auto made = platform::filelock::MkdirPrivate(dir_, under_); !made) return made.error();
  nlohmann::ordered_json entry = {{"issuer", issuer}, {"expires_at", Now() + lifetime.count()}, {"document", document}};
  std::string text;
  try {
    text = entry.dump();
  } catch (const nlohmann::json::exception& e) {
    return Errorf("unable to keep the discovery document of %s: %s", issuer, std::string(e.what()));
  }
  return platform::filelock::ReplaceFile(*path, text, 0600, platform::filelock::Links::kReplace);
}

Result<DiscoveryCache> DefaultDiscoveryCache() {
  auto dir = platform::kubeconfig::CacheDir();
  if (!dir) return dir.error();
  return DiscoveryCache(dir->path + "/discovery", dir->home);
}

}  // namespace tokencache
