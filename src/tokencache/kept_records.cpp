/*
 * Stores JSON records as private files named by the hash of their key. PathOf gives Read, Write
 * and Remove the same name for the same key. Read turns its failures into an absent record and
 * Remove ignores them, while Write reports what went wrong.
 */
#include "tokencache/kept_records.h"

#include "platform/base/filelock.h"
#include "platform/base/format.h"
#include "platform/base/osfile.h"
#include "platform/crypto/digest.h"
#include "platform/yaml/json.h"

namespace tokencache {

using platform::Errorf;
using platform::Result;

namespace {

// The largest record is a discovery document of a few kilobytes; this is far beyond one.
constexpr std::size_t kMaxKeptRecordBytes = 1 << 20;

}  // namespace

// The default for under_ is worked out from dir_, as `dir` has been moved from by then; this needs
// dir_ declared before under_.
KeptRecords::KeptRecords(std::string dir, std::string under)
    : dir_(std::move(dir)),
      under_(under.empty() ? platform::osfile::DirOf(platform::osfile::DirOf(dir_)) : std::move(under)) {}

Result<std::string> KeptRecords::PathOf(std::string_view key) const {
  auto sum = platform::digest::Sha256(key);
  if (!sum) return sum.error();
  return dir_ + "/" + platform::digest::HexEncode(*sum) + ".json";
}

std::optional<nlohmann::json> KeptRecords::Read(std::string_view key) const {
  auto path = PathOf(key);
  if (!path) return std::nullopt;
  auto file = platform::osfile::ReadFileNoFollow(*path, kMaxKeptRecordBytes);
  if (!file || !platform::osfile::CheckPrivateFile(*path, file->info)) return std::nullopt;
  auto doc = platform::ParseJSON(file->data);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

Result<> KeptRecords::Write(std::string_view key, const nlohmann::ordered_json& record) {
  auto path = PathOf(key);
  if (!path) return path.error();
  // The directory has to exist, and be private, before the file is put into it.
  if (auto made = platform::filelock::MkdirPrivate(dir_, under_); !made) return made.error();
  std::string text;
  try {
    // dump() throws on text that is not UTF-8; nothing has been written by then, so an earlier
    // record stays as it was.
    text = record.dump();
  } catch (const nlohmann::json::exception& e) {
    return Errorf("unable to keep a record in %s: %s", dir_, std::string(e.what()));
  }
  return platform::filelock::Replace(*path, text, platform::osfile::Access::kPrivate,
                                     platform::filelock::Links::kReplace);
}

void KeptRecords::Remove(std::string_view key) {
  if (auto path = PathOf(key)) (void)platform::osfile::Remove(*path);
}

}  // namespace tokencache
