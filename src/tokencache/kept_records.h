// Small JSON records that runs keep for the runs after them, one file each in one
// private directory of the person's cache: <SHA-256 of the record's key>.json (0600 in a
// 0700 directory, made and checked as the session store's is). What is kept there only
// saves a later run a request: a record that is missing, unreadable, too big, not the
// person's private file or not a JSON object reads as none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"

namespace tokencache {

class KeptRecords {
 public:
  // In `dir`; every directory below `under` on the way there is made private (by
  // default dir's grandparent, the person's ~/.kube/cache).
  explicit KeptRecords(std::string dir, std::string under = {});

  // The record kept under `key`; the caller checks that it names what it looked for, as
  // a file of the right name may hold anything.
  std::optional<nlohmann::json> Read(std::string_view key) const;
  platform::Result<> Write(std::string_view key, const nlohmann::ordered_json& record);
  // Removing a record that is not there succeeds.
  void Remove(std::string_view key);

 private:
  platform::Result<std::string> PathOf(std::string_view key) const;
  std::string dir_;
  std::string under_;
};

}  // namespace tokencache
