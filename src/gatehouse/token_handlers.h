// What the centralized-login client holds to reach its two token caches: each handler
// owns one store and shares it with nobody.
#pragma once

#include <memory>

#include "gatehouse/cred_store.h"

namespace gatehouse {

class LoginTokenHandler {
 public:
  explicit LoginTokenHandler(std::unique_ptr<LocalCredStore> store) : Store(std::move(store)) {}

  platform::Result<> PersistInLocalStore(const CredRecord& tokenRecord);
  platform::Result<CredRecord> ReadFromLocalStore(const CredRecord& recordKey) const;
  platform::Result<> RemoveFromLocalStore(const CredRecord& recordKey);

  std::unique_ptr<LocalCredStore> Store;
};

class STSTokenHandler {
 public:
  explicit STSTokenHandler(std::unique_ptr<LocalCredStore> store) : Store(std::move(store)) {}

  platform::Result<> PersistInLocalStore(const CredRecord& tokenRecord);
  platform::Result<CredRecord> ReadFromLocalStore(const CredRecord& recordKey) const;
  // Records are only ever dropped all at once (RemoveLocalStore); this does nothing.
  platform::Result<> RemoveFromLocalStore(const CredRecord& recordKey);
  // Deletes the whole records file; a missing one counts as deleted. Takes no lock and
  // leaves the lock file alone, so lockers keep meeting on one file.
  platform::Result<> RemoveLocalStore();

  std::unique_ptr<LocalCredStore> Store;
};

}  // namespace gatehouse
