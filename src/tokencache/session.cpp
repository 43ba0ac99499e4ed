#include "tokencache/session.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/base/filelock.h"
#include "platform/base/format.h"
#include "platform/base/osfile.h"
#include "platform/crypto/digest.h"
#include "platform/kubeconfig/kubeconfig.h"
#include "platform/yaml/json.h"

namespace tokencache {

using platform::Error;
using platform::Errorf;
using platform::Result;
using Json = nlohmann::ordered_json;

const Error ErrNoSession("no cached login session");

namespace {

// Far beyond a record of tokens; a file that big is not one.
constexpr std::size_t kMaxRecordBytes = 1 << 20;
constexpr std::string_view kVersion = "1";

bool IsKey(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

class FileLock : public SessionLock {
 public:
  explicit FileLock(platform::filelock::AdvisoryLock held) : held_(std::move(held)) {}

 private:
  platform::filelock::AdvisoryLock held_;
};

std::int64_t UnixSeconds(Time t) {
  return t == kZeroTime ? 0 : std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

Result<std::string> SessionKey(const SessionID& id) {
  // Each field with its length in front, so that no two sessions spell the same text.
  std::string text;
  for (const std::string* field : {&id.Issuer, &id.ClientID, &id.Scopes, &id.User}) {
    text += std::to_string(field->size()) + ":" + *field + "\n";
  }
  auto sum = platform::digest::Sha256(text);
  if (!sum) return Errorf("unable to name the session's cache record: %v", sum.error());
  return platform::digest::HexEncode(*sum);
}

Result<std::string> detail::EncodeSession(const Session& s) {
  Json doc = {{"version", kVersion},
              {"issuer", s.ID.Issuer},
              {"client_id", s.ID.ClientID},
              {"scopes", s.ID.Scopes},
              {"user", s.ID.User},
              {"client_secret", s.ClientSecret},
              {"id_token", s.IDToken},
              {"access_token", s.AccessToken},
              {"access_token_expiry", UnixSeconds(s.AccessTokenExpiry)},
              {"refresh_token", s.RefreshToken},
              {"idp_certificate_authority_data", s.IDPCACert},
              {"combo_token", s.ComboToken}};
  try {
    return doc.dump();
  } catch (const nlohmann::json::exception& e) {
    return Errorf("unable to encode the session's cache record: %s", std::string(e.what()));
  }
}

Result<Session> detail::DecodeSession(std::string_view text) {
  auto parsed = platform::ParseJSON(text);
  if (!parsed) return Errorf("unable to read the session's cache record: %v", parsed.error());
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) return Error("unable to read the session's cache record: not a JSON object");
  Session s;
  std::string version;
  std::int64_t expiry = 0;
  struct Field {
    const char* key;
    std::string* text;
  } texts[] = {{"version", &version},
               {"issuer", &s.ID.Issuer},
               {"client_id", &s.ID.ClientID},
               {"scopes", &s.ID.Scopes},
               {"user", &s.ID.User},
               {"client_secret", &s.ClientSecret},
               {"id_token", &s.IDToken},
               {"access_token", &s.AccessToken},
               {"refresh_token", &s.RefreshToken},
               {"idp_certificate_authority_data", &s.IDPCACert}};
  for (const auto& [key, value] : doc.items()) {
    bool known = false;
    for (const Field& f : texts) {
      if (key != f.key) continue;
      if (!value.is_string()) return Errorf("unable to read the session's cache record: %q is not a text", key);
      *f.text = value.get<std::string>();
      known = true;
    }
    if (key == "access_token_expiry") {
      if (!value.is_number_integer())
        return Errorf("unable to read the session's cache record: %q is not a number", key);
      expiry = value.get<std::int64_t>();
      known = true;
    } else if (key == "combo_token") {
      if (!value.is_boolean()) return Errorf("unable to read the session's cache record: %q is not true or false", key);
      s.ComboToken = value.get<bool>();
      known = true;
    }
    if (!known) return Errorf("unable to read the session's cache record: unknown field %q", key);
  }
  if (version != kVersion) return Errorf("unable to read the session's cache record: unknown version %q", version);
  if (expiry != 0) s.AccessTokenExpiry = Time(std::chrono::seconds(expiry));
  return s;
}

FileStore::FileStore(std::string dir, std::string under)
    : dir_(std::move(dir)),
      under_(under.empty() ? platform::osfile::DirOf(platform::osfile::DirOf(dir_)) : std::move(under)) {}

Result<std::string> FileStore::PathOf(const std::string& key, std::string_view suffix) const {
  // The key comes from the kubeconfig's arguments: it names a file here and nothing else.
  if (!IsKey(key)) return Errorf("%q is not the name of a cached session", key);
  return dir_ + "/" + key + std::string(suffix);
}

Result<Session> FileStore::Read(const std::string& key) const {
  auto path = PathOf(key, ".json");
  if (!path) return path.error();
  auto file = platform::osfile::ReadFileNoFollow(*path, kMaxRecordBytes);
  if (!file) {
    if (platform::Is(file.error(), platform::ErrNotExist)) return Errorf("%w: %s", ErrNoSession, *path);
    return file.error();
  }
  if (auto own = platform::osfile::CheckPrivateFile(*path, file->info); !own) return own.error();
  auto session = detail::DecodeSession(file->data);
  if (!session) return Errorf("%s: %v", *path, session.error());
  return session;
}

Result<> FileStore::Write(const std::string& key, const Session& session) {
  auto path = PathOf(key, ".json");
  if (!path) return path.error();
  if (auto made = platform::filelock::MkdirPrivate(dir_, under_); !made) return made.error();
  auto text = detail::EncodeSession(session);
  if (!text) return text.error();
  return platform::filelock::ReplaceFile(*path, *text, 0600, platform::filelock::Links::kReplace);
}

Result<> FileStore::Remove(const std::string& key) {
  auto path = PathOf(key, ".json");
  if (!path) return path.error();
  if (auto removed = platform::osfile::Remove(*path);
      !removed && !platform::Is(removed.error(), platform::ErrNotExist)) {
    return removed;
  }
  return {};
}

Result<std::vector<std::string>> FileStore::Keys() const {
  std::vector<std::string> keys;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec);
  if (ec == std::errc::no_such_file_or_directory) return keys;
  if (ec) return Errorf("unable to list the cached sessions in %s: %s", dir_, ec.message());
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".json") && IsKey(name.substr(0, name.size() - 5))) keys.push_back(name.substr(0, 64));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

Result<std::unique_ptr<SessionLock>> FileStore::Lock(const std::string& key, std::chrono::milliseconds wait) {
  auto path = PathOf(key, ".lock");
  if (!path) return path.error();
  if (auto made = platform::filelock::MkdirPrivate(dir_, under_); !made) return made.error();
  auto held = platform::filelock::AdvisoryLock::Lock(*path, platform::filelock::AdvisoryLock::Mode::kExclusive, wait);
  if (!held) return held.error();
  return std::unique_ptr<SessionLock>(new FileLock(std::move(*held)));
}

Result<std::unique_ptr<Store>> DefaultStore() {
  auto dir = platform::kubeconfig::CacheDir();
  if (!dir) return dir.error();
  return std::unique_ptr<Store>(new FileStore(dir->path + "/sessions", dir->home));
}

}  // namespace tokencache
