/*
 * Passes each handler's persist and read calls straight to the store it owns, returning the
 * store's result unchanged. Store is dereferenced without a check, so a handler has to be built
 * with a non-null one.
 */
#include "gatehouse/token_handlers.h"

#include "platform/base/osfile.h"

namespace gatehouse {

using platform::Result;

Result<> LoginTokenHandler::PersistInLocalStore(const CredRecord& tokenRecord) {
  return Store->StoreToken(tokenRecord);
}

Result<CredRecord> LoginTokenHandler::ReadFromLocalStore(const CredRecord& recordKey) const {
  return Store->ReadToken(recordKey);
}

Result<> LoginTokenHandler::RemoveFromLocalStore(const CredRecord& recordKey) { return Store->RemoveToken(recordKey); }

Result<> STSTokenHandler::PersistInLocalStore(const CredRecord& tokenRecord) { return Store->StoreToken(tokenRecord); }

Result<CredRecord> STSTokenHandler::ReadFromLocalStore(const CredRecord& recordKey) const {
  return Store->ReadToken(recordKey);
}

Result<> STSTokenHandler::RemoveFromLocalStore(const CredRecord& /*recordKey*/) { return {}; }

Result<> STSTokenHandler::RemoveLocalStore() {
  auto path = Store->FilePath();
  if (!path) {
    // No path to be found means nothing to delete; any other lookup error is returned before the
    // disk is touched.
    if (platform::Is(path.error(), platform::ErrNotExist)) return {};
    return path.error();
  }
  return platform::osfile::Remove(*path);
}

}  // namespace gatehouse
