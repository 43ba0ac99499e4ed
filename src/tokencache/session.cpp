/*
 * Keeps login sessions as strict JSON records in a private directory, one set of files per session
 * key. SessionKey hashes the identifying fields into that key, and FileStore builds the file names
 * from it with a suffix for the record, the login source, the sign-in mark or the lock. The
 * encoders and decoders in detail turn structs into text and back, while ReadBeside, WriteBeside
 * and RemoveBeside do the file work for all three kinds of content. Reading and writing take no
 * lock themselves: a caller that reads, refreshes and writes back has to hold the one from Lock
 * throughout.
 */
#include "tokencache/session.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

// FileStore::Read wraps this one with the record's path, so test for it with platform::Is rather
// than by comparing messages.
const Error ErrNoSession("no cached login session");
const Error ErrNoLoginSource("no login source beside the cached session");

namespace {

// Far beyond a record of tokens; a file that big is not one.
constexpr std::size_t kMaxRecordBytes = 1 << 20;
constexpr std::string_view kVersion = "1";
constexpr std::string_view kRecordSuffix = ".json";
// Also ends in ".json", so a listing by extension alone would take login sources for records; Keys
// tells them apart by the length of the name.
constexpr std::string_view kSourceSuffix = ".login.json";
constexpr std::string_view kSignInSuffix = ".signin";

// Accepts the form of a SHA-256 in lowercase hexadecimal. As neither a slash nor a dot passes, a
// key that is accepted cannot lead out of the store's directory.
bool IsKey(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Ties the advisory lock to the SessionLock handed to the caller: held_ lives exactly as long as
// that object.
class FileLock : public SessionLock {
 public:
  explicit FileLock(platform::filelock::AdvisoryLock held) : held_(std::move(held)) {}

 private:
  platform::filelock::AdvisoryLock held_;
};

// Writes an unset time as 0, which DecodeSession reads back as unset; fractions of a second are
// dropped.
std::int64_t UnixSeconds(Time t) {
  return t == kZeroTime ? 0 : std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

Result<std::string> SessionKey(const SessionID& id) {
  // Each field with its length in front, so that no two sessions spell the same text.
  std::string text;
  // Issuer "a" and client "bc" begin the text with "1:a" and "2:bc", each closed by a newline. The
  // order and the form of the fields fix the names of records already on disk: change either and
  // existing sessions are no longer found under their keys.
  for (const std::string* field : {&id.Issuer, &id.ClientID, &id.Scopes, &id.User}) {
    text += std::to_string(field->size()) + ":" + *field + "\n";
  }
  auto sum = platform::digest::Sha256(text);
  if (!sum) return Errorf("unable to name the session's cache record: %v", sum.error());
  return platform::digest::HexEncode(*sum);
}

namespace {

constexpr std::string_view kRecordName = "the session's cache record";
constexpr std::string_view kSourceName = "the session's login source";

Result<std::string> DumpRecord(const Json& doc, std::string_view what) {
  try {
    return doc.dump();
  } catch (const nlohmann::json::exception& e) {
    // Text that is not UTF-8 fails here rather than making a record nothing can read.
    return Errorf("unable to encode %s: %s", what, std::string(e.what()));
  }
}

}  // namespace

// DecodeSession has to know each key written here, with the same type, or it refuses the record. A
// new field therefore needs both sides changed, and a reader without it fails on the unknown key.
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
  return DumpRecord(doc, kRecordName);
}

namespace {

// Pairs a JSON key with the string it fills. The pointer leads into the caller's struct, which
// must outlive the DecodeRecord call.
struct TextField {
  const char* key;
  std::string* text;
};

// A record's JSON object, read strictly: each key is one of `texts` (a text) or one
// that `other` takes (returning false for a key it does not know); the version must be
// ours. `what` names the record in messages.
using OtherFields = std::function<Result<bool>(const std::string& key, const nlohmann::json& value)>;

// Goes through the keys that are present, so a missing text is no error and leaves its destination
// as it was. Only the version is required, since an absent one stays empty and differs from "1".
// Destinations are filled along the way, so after a failure they may be half set; both decoders
// then return the error and drop the struct.
Result<> DecodeRecord(std::string_view text, std::string_view what, std::initializer_list<TextField> texts,
                      const OtherFields& other) {
  auto parsed = platform::ParseJSON(text);
  if (!parsed) return Errorf("unable to read %s: %v", what, parsed.error());
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) return Errorf("unable to read %s: not a JSON object", what);
  std::string version;
  for (const auto& [key, value] : doc.items()) {
    std::string* dest = key == "version" ? &version : nullptr;
    for (const TextField& f : texts) {
      if (key == f.key) dest = f.text;
    }
    if (dest != nullptr) {
      // This covers the version too: the number 1 is refused where the text "1" is accepted.
      if (!value.is_string()) return Errorf("unable to read %s: %q is not a text", what, key);
      *dest = value.get<std::string>();
      continue;
    }
    // An error from `other` means a known key with a wrong value; false means a key it does not
    // know. Both end the reading, with different messages.
    auto taken = other(key, value);
    if (!taken) return Errorf("unable to read %s: %v", what, taken.error());
    if (!*taken) return Errorf("unable to read %s: unknown field %q", what, key);
  }
  if (version != kVersion) return Errorf("unable to read %s: unknown version %q", what, version);
  return {};
}

}  // namespace

// The text fields go straight into the session. The lambda takes the two that are not texts,
// keeping the expiry as a plain number until the whole record has been accepted.
Result<Session> detail::DecodeSession(std::string_view text) {
  Session s;
  std::int64_t expiry = 0;
  auto decoded = DecodeRecord(text, kRecordName,
                              {{"issuer", &s.ID.Issuer},
                               {"client_id", &s.ID.ClientID},
                               {"scopes", &s.ID.Scopes},
                               {"user", &s.ID.User},
                               {"client_secret", &s.ClientSecret},
                               {"id_token", &s.IDToken},
                               {"access_token", &s.AccessToken},
                               {"refresh_token", &s.RefreshToken},
                               {"idp_certificate_authority_data", &s.IDPCACert}},
                              [&](const std::string& key, const nlohmann::json& value) -> Result<bool> {
                                if (key == "access_token_expiry") {
                                  // Neither 1.5 nor a number in quotes passes.
                                  if (!value.is_number_integer()) return Errorf("%q is not a number", key);
                                  expiry = value.get<std::int64_t>();
                                  return true;
                                }
                                if (key == "combo_token") {
                                  if (!value.is_boolean()) return Errorf("%q is not true or false", key);
                                  s.ComboToken = value.get<bool>();
                                  return true;
                                }
                                return false;
                              });
  if (!decoded) return decoded.error();
  // With 0 or no expiry in the record, the field keeps its kZeroTime default, undoing what
  // UnixSeconds did.
  if (expiry != 0) s.AccessTokenExpiry = Time(std::chrono::seconds(expiry));
  return s;
}

Result<std::string> detail::EncodeLoginSource(const LoginSource& src) {
  Json doc = {{"version", kVersion},
              {"cluster", src.Cluster},
              {"user", src.User},
              {"login_config", src.LoginConfig},
              {"login_config_cert", src.LoginConfigCert},
              {"preferred_auth", src.PreferredAuth},
              {"grant_type", src.GrantType}};
  return DumpRecord(doc, kSourceName);
}

// All fields are texts, so the callback knows no other key and any extra one fails the record.
Result<LoginSource> detail::DecodeLoginSource(std::string_view text) {
  LoginSource src;
  auto decoded = DecodeRecord(text, kSourceName,
                              {{"cluster", &src.Cluster},
                               {"user", &src.User},
                               {"login_config", &src.LoginConfig},
                               {"login_config_cert", &src.LoginConfigCert},
                               {"preferred_auth", &src.PreferredAuth},
                               {"grant_type", &src.GrantType}},
                              [](const std::string&, const nlohmann::json&) -> Result<bool> { return false; });
  if (!decoded) return decoded.error();
  return src;
}

// For a dir of /c/kestrel/sessions the default under_ is /c, so both kestrel and sessions are made
// private. It is computed from dir_, which must stay declared first, because `dir` has already
// been moved from.
FileStore::FileStore(std::string dir, std::string under)
    : dir_(std::move(dir)),
      under_(under.empty() ? platform::osfile::DirOf(platform::osfile::DirOf(dir_)) : std::move(under)) {}

Result<std::string> FileStore::PathOf(const std::string& key, std::string_view suffix) const {
  // The key comes from the kubeconfig's arguments: it names a file here and nothing else.
  if (!IsKey(key)) return Errorf("%q is not the name of a cached session", key);
  return dir_ + "/" + key + std::string(suffix);
}

// Errors are passed on unwrapped, as Read, ReadLoginSource and SignInStarted look for ErrNotExist
// in them to tell a missing file from one that failed. The ownership check comes before any
// content is returned.
Result<std::string> FileStore::ReadBeside(const std::string& key, std::string_view suffix) const {
  auto path = PathOf(key, suffix);
  if (!path) return path.error();
  auto file = platform::osfile::ReadFileNoFollow(*path, kMaxRecordBytes);
  if (!file) return file.error();
  if (auto own = platform::osfile::CheckPrivateFile(*path, file->info); !own) return own.error();
  return std::move(file->data);
}

Result<> FileStore::WriteBeside(const std::string& key, std::string_view suffix, std::string_view text) {
  auto path = PathOf(key, suffix);
  if (!path) return path.error();
  // Has to come before Replace: the first write for a person may find no directory, and secrets
  // must not land in one that others can enter.
  if (auto made = platform::filelock::MkdirPrivate(dir_, under_); !made) return made.error();
  return platform::filelock::Replace(*path, text, platform::osfile::Access::kPrivate,
                                     platform::filelock::Links::kReplace);
}

Result<> FileStore::RemoveBeside(const std::string& key, std::string_view suffix) {
  auto path = PathOf(key, suffix);
  if (!path) return path.error();
  // A file that is already gone counts as removed, so a removal that stopped part way can be run
  // again.
  if (auto removed = platform::osfile::Remove(*path);
      !removed && !platform::Is(removed.error(), platform::ErrNotExist)) {
    return removed;
  }
  return {};
}

Result<Session> FileStore::Read(const std::string& key) const {
  auto text = ReadBeside(key, kRecordSuffix);
  if (!text) {
    if (platform::Is(text.error(), platform::ErrNotExist))
      return Errorf("%w: %s", ErrNoSession, *PathOf(key, kRecordSuffix));
    return text.error();
  }
  auto session = detail::DecodeSession(*text);
  // Dereferencing PathOf's result relies on ReadBeside having accepted the same key above.
  if (!session) return Errorf("%s: %v", *PathOf(key, kRecordSuffix), session.error());
  return session;
}

// Encoding comes first, so a session that cannot be encoded leaves the earlier record untouched.
// The login source and the sign-in mark are not changed either.
Result<> FileStore::Write(const std::string& key, const Session& session) {
  auto text = detail::EncodeSession(session);
  if (!text) return text.error();
  return WriteBeside(key, kRecordSuffix, *text);
}

// Stops at the first failure. The record is then still there and Keys still lists it, so the call
// can be repeated. The lock file is left in place, as another run may be holding it or waiting for
// it.
Result<> FileStore::Remove(const std::string& key) {
  // The record last: a login source or a mark without it is never read.
  for (std::string_view suffix : {kSignInSuffix, kSourceSuffix, kRecordSuffix}) {
    if (auto removed = RemoveBeside(key, suffix); !removed) return removed;
  }
  return {};
}

// A missing source gives ErrNoLoginSource, while one that is damaged or not private gives an error
// of its own, so a caller can tell the two apart.
Result<LoginSource> FileStore::ReadLoginSource(const std::string& key) const {
  auto text = ReadBeside(key, kSourceSuffix);
  if (!text) {
    if (platform::Is(text.error(), platform::ErrNotExist)) return ErrNoLoginSource;
    return text.error();
  }
  auto source = detail::DecodeLoginSource(*text);
  if (!source) return Errorf("%s: %v", *PathOf(key, kSourceSuffix), source.error());
  return source;
}

Result<> FileStore::WriteLoginSource(const std::string& key, const LoginSource& source) {
  auto text = detail::EncodeLoginSource(source);
  if (!text) return text.error();
  return WriteBeside(key, kSourceSuffix, *text);
}

// No file gives an empty optional, a file that cannot be read gives an error, and any file that
// can be read gives a time.
Result<std::optional<Time>> FileStore::SignInStarted(const std::string& key) const {
  auto text = ReadBeside(key, kSignInSuffix);
  if (!text) {
    if (platform::Is(text.error(), platform::ErrNotExist)) return std::optional<Time>();
    return text.error();
  }
  std::int64_t secs = 0;
  // The whole text must be the number: an empty file fails, and so does "1700000000" with a
  // newline after it, because `end` then stops one short.
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), secs);
  // A mark that does not say when counts as set just now: it errs on the side of no
  // second browser tab.
  if (ec != std::errc() || end != text->data() + text->size())
    return std::optional<Time>(std::chrono::system_clock::now());
  return std::optional<Time>(Time(std::chrono::seconds(secs)));
}

// Replaces any earlier mark. An unset time is written as 0 and still reads back as a mark, so use
// ClearSignInStarted to take one away.
Result<> FileStore::MarkSignInStarted(const std::string& key, Time when) {
  return WriteBeside(key, kSignInSuffix, std::to_string(UnixSeconds(when)));
}

Result<> FileStore::ClearSignInStarted(const std::string& key) { return RemoveBeside(key, kSignInSuffix); }

// A directory that was never made means no sessions rather than an error.
Result<std::vector<std::string>> FileStore::Keys() const {
  std::vector<std::string> keys;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec);
  if (ec == std::errc::no_such_file_or_directory) return keys;
  if (ec) return Errorf("unable to list the cached sessions in %s: %s", dir_, ec.message());
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    // Taking ".json" off a login source's name leaves 64 + 6 = 70 characters, which IsKey refuses;
    // marks and locks already fail on the ending.
    if (name.ends_with(".json") && IsKey(name.substr(0, name.size() - 5))) keys.push_back(name.substr(0, 64));
  }
  // Directory iteration has no set order; sorting gives callers the same list each time.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Locks a separate <key>.lock file, so the record can be replaced while the lock is held. The
// directory is made here as well, since a lock may be asked for before anything was written.
Result<std::unique_ptr<SessionLock>> FileStore::Lock(const std::string& key, std::chrono::milliseconds wait) {
  auto path = PathOf(key, ".lock");
  if (!path) return path.error();
  if (auto made = platform::filelock::MkdirPrivate(dir_, under_); !made) return made.error();
  auto held = platform::filelock::AdvisoryLock::Lock(*path, platform::filelock::AdvisoryLock::Mode::kExclusive, wait);
  if (!held) return held.error();
  return std::unique_ptr<SessionLock>(new FileLock(std::move(*held)));
}

// Passes dir->home as `under`, so the constructor's default of two levels up is not used here.
Result<std::unique_ptr<Store>> DefaultStore() {
  auto dir = platform::kubeconfig::CacheDir();
  if (!dir) return dir.error();
  return std::unique_ptr<Store>(new FileStore(dir->path + "/sessions", dir->home));
}

}  // namespace tokencache
