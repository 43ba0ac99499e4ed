/*
 * Keeps one login token and a list of STS tokens in two JSON files below the home directory.
 * Storing makes and checks the directory, turns the record into JSON and renames a finished
 * private file over the old one. Reading checks the file by path, opens it with a second check on
 * what was opened, then decodes and converts the content into a CredRecord. STS reads and merges
 * run under an advisory lock, while the login store relies on the rename alone. Paths are worked
 * out anew on every call, so the files themselves are the state that calls and processes share.
 */
#include "gatehouse/cred_store.h"

#include <cstdlib>

#include "platform/base/filelock.h"
#include "platform/base/format.h"
#include "platform/base/home.h"
#include "platform/base/log.h"
#include "platform/base/osfile.h"
#include "platform/base/vfs.h"

namespace gatehouse {

using platform::Error;
using platform::Errorf;
using platform::Result;
using platform::filelock::AdvisoryLock;

namespace {

// Far beyond any real cache file; a device or a huge file in its place is not read whole.
constexpr std::size_t kMaxCredFileBytes = 1 << 20;

// `b` may span several levels, as the directory ".gatehouse/quarry" does.
std::string Join(std::string_view a, std::string_view b) {
  std::string joined(a);
  joined += '/';
  joined += b;
  return platform::vfs::CleanPath(joined);
}

// home/`directory`[/`file_name`], joined and cleaned.
Result<std::string> PathInHome(std::string_view directory, std::string_view file_name = {}) {
  auto home = platform::home::KubeHome();
  if (!home) return Errorf("unable to obtain user home directory: %w", home.error());
  std::string path = Join(*home, directory);
  // Without a file name the directory itself is the result; GetOrCreateCredstoreDirInHome and the
  // STS ReadToken use it that way and join the file name later.
  return file_name.empty() ? path : Join(path, file_name);
}

// The platform's own error for the path when the file cannot be examined, unwrapped.
Result<std::string> StoreFilePath(std::string_view directory, std::string_view file_name) {
  auto path = PathInHome(directory, file_name);
  if (!path) return path.error();
  // Lstat looks at the entry itself, so a link whose target is gone still counts as present. Type,
  // owner and permissions are not judged here: a path given back may still fail CheckCredFile.
  if (auto info = platform::osfile::Lstat(*path); !info) return info.error();
  return path;
}

// A store file must be this user's own regular file that nobody else may read: one
// another user made, or a FIFO, a device or a link in its place, is not used.
Result<> CheckCredFile(const std::string& path, const platform::osfile::FileInfo& info) {
  // The type comes first, so a link or a device is reported as such and not by its owner or mode.
  // A regular file of this user with mode 0644 passes the first two tests and fails the third,
  // which puts the permissions in the message.
  if (!info.IsRegular()) return Errorf("credstore file %s is not a regular file", path);
  if (!info.mine) return Errorf("credstore file %s belongs to another user (%s)", path, info.owner);
  if (!info.owner_only) return Errorf("invalid permissions of credstore file: %v", info.permissions);
  return {};
}

// The file's content, read without following a link and checked as it was opened.
Result<std::string> ReadCredFile(const std::string& path) {
  // The limit of 1 << 20 is 1,048,576 bytes. The file information comes back together with the
  // data, so the check below concerns the file these bytes came from, even if the path has been
  // given to another file since. No data leaves this function unless that check passes.
  auto file = platform::osfile::ReadFileNoFollow(path, kMaxCredFileBytes);
  if (!file) return file.error();
  if (auto checked = CheckCredFile(path, file->info); !checked) return checked.error();
  return std::move(file->data);
}

// A failure to release never changes the operation's result; it is only logged.
void ReleaseLock(AdvisoryLock& lock, std::string_view kind) {
  if (auto unlocked = lock.Unlock(); !unlocked) {
    const Error err = Errorf("unable to unlock %s: %w", lock.path(), unlocked.error());
    platform::log::Printf("unable to release %s lock: %v", kind, err);
  }
}

}  // namespace

Result<std::string> detail::GetOrCreateCredstoreDirInHome(std::string_view directory) {
  auto dir = PathInHome(directory);
  if (!dir) return Errorf("unable to get credstore info: %v", dir.error());
  // A missing directory is the normal first run and goes on to be created. Other failures end
  // here, because they leave open what is at the path.
  if (auto info = platform::osfile::Lstat(*dir); !info && !platform::Is(info.error(), platform::ErrNotExist)) {
    return Errorf("unable to get credstore info: %v", info.error());
  }
  // Runs for an existing entry too: the Lstat above showed only that something is there, not that
  // it is a directory.
  if (auto made = platform::filelock::MkdirAll(*dir); !made) {
    return Errorf("unable to create credstore directory: %w", made.error());
  }
  // Another user who owns or may write in it could plant or swap the token files.
  if (auto own = platform::filelock::CheckOwnDir(*dir); !own) {
    return Errorf("unable to use credstore directory: %w", own.error());
  }
  return dir;
}

// Judges the file by its path, without opening it, and treats a missing file as a failure. Both
// ReadToken methods call it first; ReadCredFile then repeats the same rules on the opened file,
// since the path may have changed hands in between.
Result<> detail::CheckCredstoreFileInHome(std::string_view directory, std::string_view file_name) {
  auto path = PathInHome(directory, file_name);
  if (!path) return Errorf("unable to get credstore file info: %w", path.error());
  auto info = platform::osfile::Lstat(*path);
  if (!info) return Errorf("unable to get credstore file info: %w", info.error());
  return CheckCredFile(*path, *info);
}

std::string detail::LockFile(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  const auto slash = file_name.rfind('/');
  // A dot counts as the start of an extension only after the last slash. "a.b/store" has its dot
  // at 1 and its slash at 3, so nothing is cut and the result is "a.b/store.lock"; "x.tar.json"
  // loses just its last part and gives "x.tar.lock".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    file_name = file_name.substr(0, dot);
  }
  return platform::Sprintf("%s.lock", file_name);
}

Result<> detail::WriteToLoginTokenFile(const LoginTokenRecord* record, const std::string& path) {
  if (record == nullptr) return Error("no login token record to write to credstore");
  // The fields are filled by position. Version and Token are both strings, so swapping them would
  // still compile and would write the token as the version.
  auto json = MarshalLoginTokenJSONRecord({std::string(kCredFileVersion), record->ExpiryTime, record->TokenValue});
  if (!json) return Errorf("unable to convert login token record to JSON format: %w", json.error());
  // A temporary file of this writer's own (private, same directory), renamed into
  // place: readers and concurrent writers only ever see a whole file. The new file is
  // private whatever permissions the one it replaces had.
  auto replaced =
      platform::filelock::Replace(path, *json, platform::osfile::Access::kPrivate, platform::filelock::Links::kReplace);
  if (!replaced) {
    // Separates a finished temporary file that could not be moved into place from one that could
    // not be produced at all.
    if (platform::Is(replaced.error(), platform::filelock::ErrRenameFailed())) {
      return Errorf("unable to store login token credstore file: %w", replaced.error());
    }
    return Errorf("unable to create temp login token credstore file: %w", replaced.error());
  }
  return {};
}

Result<LoginTokenJSONRecord> detail::ReadLoginTokenFile(const std::string& path) {
  auto text = ReadCredFile(path);
  if (!text) return Errorf("unable to read login token credstore file contents: %w", text.error());
  // Decoding accepts any version, even a missing one, which stays empty. ToLoginTokenRecord
  // refuses it later, so a caller that stops at this result must look at the version itself.
  auto record = UnmarshalLoginTokenJSONRecord(*text);
  if (!record) {
    return Errorf("unable to convert login token credstore file contents to correct format: %w", record.error());
  }
  return record;
}

Result<STSTokenRecordsFile> detail::ReadSTSTokenRecordsFile(const std::string& path) {
  auto text = ReadCredFile(path);
  if (!text) return Errorf("unable to read STS token records file contents: %w", text.error());
  auto file = UnmarshalSTSTokenRecordsFile(*text);
  if (!file) return Errorf("unable to convert STS token records file contents to correct format: %w", file.error());
  // The decoder leaves the version unexamined, so it is tested here. A file without the key has an
  // empty version and is refused as well; for WriteToSTSTokenRecordsFile that means starting from
  // an empty list.
  if (file->Version != kCredFileVersion) return Errorf("unsupported STS token records file version: %q", file->Version);
  return file;
}

Result<> detail::WriteToSTSTokenRecordsFile(const STSTokenRecord& record, const std::string& path) {
  // Whatever cannot be read as records of this version is replaced by a new file.
  auto existing = detail::ReadSTSTokenRecordsFile(path);
  STSTokenRecordsFile file = existing ? std::move(*existing) : STSTokenRecordsFile{std::string(kCredFileVersion), {}};
  file.AddSTSTokenJSONRecord(&record);
  // Pruning comes after the append, so the new record is held to the same rule: one that expired
  // at 11:59 is dropped at 12:00, and the store still succeeds.
  file.RemoveExpiredSTSTokenRecords();
  auto json = MarshalSTSTokenRecordsFile(file);
  if (!json) return Errorf("unable to convert STS token records to JSON format: %w", json.error());
  // The exclusive lock keeps every other writer out, so leftovers of a killed one can
  // go; the rename means a write cut short leaves the previous file whole.
  platform::filelock::RemoveAbandonedTemps(path);
  if (auto replaced = platform::filelock::Replace(path, *json, platform::osfile::Access::kPrivate,
                                                  platform::filelock::Links::kReplace);
      !replaced) {
    return Errorf("unable to write STS token records to credstore file: %w", replaced.error());
  }
  return {};
}

Result<std::string> LoginTokenJSONStore::FilePath() const { return StoreFilePath(Directory, FileName); }

Result<CredRecord> LoginTokenJSONStore::ReadToken(const CredRecord& /*recordKey*/) const {
  if (auto checked = detail::CheckCredstoreFileInHome(Directory, FileName); !checked) {
    return Errorf("unable get login token credstore file: %w", checked.error());
  }
  auto path = PathInHome(Directory, FileName);
  if (!path) return Errorf("unable get login token credstore file: %w", path.error());
  auto json = detail::ReadLoginTokenFile(*path);
  if (!json) return Errorf("unable to read login token credstore file contents: %w", json.error());
  // This is where the version counts: a file marked "2" decodes without trouble and fails at this
  // step.
  auto record = ToLoginTokenRecord(*json);
  if (!record) return record.error();
  return CredRecord(std::move(*record));
}

Result<> LoginTokenJSONStore::RemoveToken(const CredRecord& /*recordKey*/) {
  auto path = PathInHome(Directory, FileName);
  if (!path) return path.error();
  // Goes by the path alone, without CheckCredFile, so a file that ReadToken refuses, for example
  // for its permissions, is still handed to Remove.
  if (auto removed = platform::osfile::Remove(*path);
      !removed && !platform::Is(removed.error(), platform::ErrNotExist)) {
    return removed;
  }
  return {};
}

Result<> LoginTokenJSONStore::StoreToken(const CredRecord& tokenRecord) {
  // The variant is tested before anything touches the disk, so a record of the other kind does not
  // even create the directory.
  const auto* record = std::get_if<LoginTokenRecord>(&tokenRecord);
  if (record == nullptr) return Error("unable to get login token record to be stored");
  auto dir = detail::GetOrCreateCredstoreDirInHome(Directory);
  if (!dir) return Errorf("unable to get credstore directory: %w", dir.error());
  return detail::WriteToLoginTokenFile(record, Join(*dir, FileName));
}

Result<std::string> STSTokenJSONStore::FilePath() const { return StoreFilePath(Directory, FileName); }

Result<CredRecord> STSTokenJSONStore::ReadToken(const CredRecord& recordKey) const {
  const auto* key = std::get_if<STSTokenRecordKey>(&recordKey);
  if (key == nullptr) return Error("unable to get audience for STS token to be read");
  // Must come before the lock: with no store yet, the directory for the lock file may be missing
  // too, and the caller should learn of the missing token file instead of a lock failure.
  if (auto checked = detail::CheckCredstoreFileInHome(Directory, FileName); !checked) {
    return Errorf("unable to get get STS token credstore file: %w", checked.error());
  }
  auto dir = PathInHome(Directory);
  if (!dir) return Errorf("unable to get get STS token credstore file: %w", dir.error());
  const std::string lock_path = Join(*dir, detail::LockFile(FileName));
  auto lock = AdvisoryLock::TryLock(lock_path, AdvisoryLock::Mode::kShared);
  // TryLock has two ways to fail: an error means the lock could not be tried, an empty value means
  // another holder is in the way. Both must be ruled out before `**lock` is used.
  if (!lock) return Errorf("unable to acquire shared lock on %s: %w", lock_path, lock.error());
  if (!*lock) return Errorf("unable to acquire shared lock on %s", lock_path);

  // The lambda gathers its early returns into one result, so that the lock is released below
  // whichever of them is taken.
  Result<CredRecord> result = [&]() -> Result<CredRecord> {
    auto file = detail::ReadSTSTokenRecordsFile(Join(*dir, FileName));
    if (!file) return Errorf("unable to get STS token records: %w", file.error());
    auto record = file->FindSTSTokenRecord(key->Audience);
    if (!record) return record.error();
    return CredRecord(std::move(*record));
  }();
  ReleaseLock(**lock, "shared");
  return result;
}

// Expired records leave the file during a later StoreToken instead.
Result<> STSTokenJSONStore::RemoveToken(const CredRecord& /*recordKey*/) { return {}; }

Result<> STSTokenJSONStore::StoreToken(const CredRecord& tokenRecord) {
  const auto* record = std::get_if<STSTokenRecord>(&tokenRecord);
  if (record == nullptr) return Error("unable to get STS token record to be stored");
  auto dir = detail::GetOrCreateCredstoreDirInHome(Directory);
  if (!dir) return Errorf("unable to get credstore directory: %w", dir.error());
  // The lock is taken on a companion file because the records file is replaced by a rename: a lock
  // on it would stay with the old file while the next process locked the new one.
  const std::string lock_path = Join(*dir, detail::LockFile(FileName));
  auto lock = AdvisoryLock::TryLock(lock_path, AdvisoryLock::Mode::kExclusive);
  if (!lock) return Errorf("unable to acquire exclusive lock on %s: %w", lock_path, lock.error());
  if (!*lock) return Errorf("unable to acquire exclusive lock on %s", lock_path);
  // The lock has to span the whole merge. Two writers that both read the list [A] and then wrote
  // [A, B] and [A, C] would lose whichever record was renamed into place first.
  Result<> merged = detail::WriteToSTSTokenRecordsFile(*record, Join(*dir, FileName));
  ReleaseLock(**lock, "exclusive");
  return merged;
}

}  // namespace gatehouse
