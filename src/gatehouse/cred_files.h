// The two token-cache files of the local credential store: the login token file and
// the STS token records file. Both are one compact JSON object with keys in a fixed
// order, written byte for byte as other clients of the same service write them, and
// read strictly: a key the format does not define fails the read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gatehouse/token_records.h"
#include "platform/base/error.h"

namespace gatehouse {

// The one format version either file has ever had.
inline constexpr std::string_view kCredFileVersion = "1";

// login_token_store.json: {"version":…,"token_expiry":…,"token":…}.
struct LoginTokenJSONRecord {
  std::string Version;
  Time TokenExpiry = kZeroTime;
  std::string Token;
};

platform::Result<std::string> MarshalLoginTokenJSONRecord(const LoginTokenJSONRecord& record);
// Decodes the first JSON value of `text`; what follows it is ignored. Missing keys stay
// empty (the zero time for the expiry).
platform::Result<LoginTokenJSONRecord> UnmarshalLoginTokenJSONRecord(std::string_view text);
// Fails with "failed to convert to login token record: unknown version %v" unless the
// version is exactly "1". The expiry is not examined.
platform::Result<LoginTokenRecord> ToLoginTokenRecord(const LoginTokenJSONRecord& record);

// One element of "tokens": {"audience":…,"token_expiry":…,"token":…}.
struct STSTokenJSONRecord {
  std::string Audience;
  Time TokenExpiry = kZeroTime;
  std::string Token;
};

// sts_token_store.json: {"version":…,"tokens":[…]}, the records in insertion order.
struct STSTokenRecordsFile {
  std::string Version;
  std::vector<STSTokenJSONRecord> Tokens;

  // Appends the record at the end; nothing is replaced, so one audience may occur more
  // than once. A null record is ignored.
  void AddSTSTokenJSONRecord(const STSTokenRecord* record);
  // Keeps, in order, the records whose expiry is not before `now`: there is no margin.
  void RemoveExpiredSTSTokenRecords(Time now = std::chrono::system_clock::now());
  // The first record for the audience (byte for byte), expired or not; fails with
  // "STS token record for audience=%v not found in credstore file".
  platform::Result<STSTokenRecord> FindSTSTokenRecord(std::string_view audience) const;
};

// "tokens" is written as an empty array, never null, when there are none.
platform::Result<std::string> MarshalSTSTokenRecordsFile(const STSTokenRecordsFile& file);
// Decodes the first JSON value of `text` as UnmarshalLoginTokenJSONRecord does. The
// version is not examined.
platform::Result<STSTokenRecordsFile> UnmarshalSTSTokenRecordsFile(std::string_view text);

}  // namespace gatehouse
