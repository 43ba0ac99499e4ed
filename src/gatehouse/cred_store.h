// The local credential store: token caches in a directory under the home directory,
// readable by their owner alone. Callers decide validity; the stores only keep records.
//
// The STS records file is guarded against other processes by an advisory lock on a
// companion file, shared for reading and exclusive for the read-merge-write; neither is
// ever waited for, so an operation that meets a conflicting holder fails at once. The
// login token file has no lock: it is only ever replaced whole by a rename.
#pragma once

#include <string>
#include <string_view>

#include "gatehouse/cred_files.h"
#include "gatehouse/token_records.h"
#include "platform/base/error.h"

namespace gatehouse {

// Where the client keeps both stores, under the home directory.
inline constexpr std::string_view kCredstoreDirectory = ".gatehouse/quarry";
inline constexpr std::string_view kLoginTokenStoreFileName = "login_token_store.json";
inline constexpr std::string_view kSTSTokenStoreFileName = "sts_token_store.json";

class LocalCredStore {
 public:
  virtual ~LocalCredStore() = default;
  // The absolute path of the store's file. When the file cannot be examined (also when
  // it does not exist) the platform's error for that path comes back as it is, so that
  // Is(err, ErrNotExist) tells a missing file apart.
  virtual platform::Result<std::string> FilePath() const = 0;
  virtual platform::Result<CredRecord> ReadToken(const CredRecord& recordKey) const = 0;
  virtual platform::Result<> RemoveToken(const CredRecord& recordKey) = 0;
  virtual platform::Result<> StoreToken(const CredRecord& tokenRecord) = 0;
};

// The user's one login token, in a file replaced whole on every store. No lock.
class LoginTokenJSONStore : public LocalCredStore {
 public:
  LoginTokenJSONStore(std::string directory, std::string file_name)
      : Directory(std::move(directory)), FileName(std::move(file_name)) {}

  platform::Result<std::string> FilePath() const override;
  // Any key: there is one login token. Gives a LoginTokenRecord, expired or not.
  platform::Result<CredRecord> ReadToken(const CredRecord& recordKey) const override;
  // Any key; a missing file counts as removed.
  platform::Result<> RemoveToken(const CredRecord& recordKey) override;
  // Takes a LoginTokenRecord; creates the directory (0755) and the file (0600).
  platform::Result<> StoreToken(const CredRecord& tokenRecord) override;

  std::string Directory;  // relative to the home directory
  std::string FileName;
};

// Short-lived tokens, one or more per audience, in one records file that each store
// merges into (dropping expired records) under the exclusive lock.
class STSTokenJSONStore : public LocalCredStore {
 public:
  STSTokenJSONStore(std::string directory, std::string file_name)
      : Directory(std::move(directory)), FileName(std::move(file_name)) {}

  platform::Result<std::string> FilePath() const override;
  // Takes an STSTokenRecordKey; gives the first STSTokenRecord of its audience, expired
  // or not. Holds the shared lock while reading.
  platform::Result<CredRecord> ReadToken(const CredRecord& recordKey) const override;
  // Records are never removed one by one; this does nothing.
  platform::Result<> RemoveToken(const CredRecord& recordKey) override;
  // Takes an STSTokenRecord and merges it in under the exclusive lock.
  platform::Result<> StoreToken(const CredRecord& tokenRecord) override;

  std::string Directory;  // relative to the home directory
  std::string FileName;
};

// The internal steps, declared here for their tests.

namespace detail {

// The file must exist and have exactly the permissions 0600.
platform::Result<> CheckCredstoreFileInHome(std::string_view directory, std::string_view file_name);

// Creates home/`directory` (and missing parents, 0755) unless it is there; gives its path.
platform::Result<std::string> GetOrCreateCredstoreDirInHome(std::string_view directory);

// "sts_token_store.json" -> "sts_token_store.lock".
std::string LockFile(std::string_view file_name);

platform::Result<LoginTokenJSONRecord> ReadLoginTokenFile(const std::string& path);

platform::Result<STSTokenRecordsFile> ReadSTSTokenRecordsFile(const std::string& path);

platform::Result<> WriteToLoginTokenFile(const LoginTokenRecord* record, const std::string& path);

// Read, append, prune, then replace the file whole; call it with the exclusive lock held.
platform::Result<> WriteToSTSTokenRecordsFile(const STSTokenRecord& record, const std::string& path);

}  // namespace detail

}  // namespace gatehouse
