/*
 * Converts the stored login token and the list of STS tokens between their structs and JSON text;
 * reading and writing the files themselves is left to the callers. Reading is strict about unknown
 * keys and wrong types but takes a missing or null field as empty, through the shared helpers
 * CheckObject, StringField and ExpiryField. Unmarshalling carries the version along without
 * judging it; for the login token, ToLoginTokenRecord does that as a separate step.
 */
#include "gatehouse/cred_files.h"

#include <algorithm>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/base/timefmt.h"
#include "platform/yaml/json.h"

namespace gatehouse {

using platform::Error;
using platform::Errorf;
using platform::Result;

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// How other clients write the zero time. Our clock cannot hold year 1, so the zero time
// is its own case both ways.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

std::string FormatExpiry(Time t) {
  if (t == kZeroTime) return std::string(kZeroTimeText);
  return platform::FormatRFC3339Nano(t);
}

// Only the exact spelling that FormatExpiry writes maps back to kZeroTime, so the two functions
// must change together. The same instant written another way, say with +00:00 in place of Z, goes
// to the RFC 3339 parser.
Result<Time> ParseExpiry(std::string_view text) {
  if (text == kZeroTimeText) return kZeroTime;
  return platform::ParseRFC3339(text);
}

// The object's keys must all be in `known`. Null stands for an empty object, as a
// missing key stands for an empty value. Messages name keys and types, never values.
Result<> CheckObject(const Json& v, std::initializer_list<std::string_view> known) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Errorf("expected a JSON object, found %s", platform::JSONTypeName(v));
  // Keys are compared byte for byte, so "Token" is refused where "token" is known.
  for (const auto& [key, value] : v.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) return Errorf("unknown field %q", key);
  }
  return {};
}

// The pointer refers into `object` and is good only while that value lives unchanged. A null
// document that CheckObject let through gives nullptr for every key, which is how it ends up as an
// empty record.
const Json* Field(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<std::string> StringField(const Json& object, const char* key) {
  const Json* v = Field(object, key);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return Errorf("field %q: expected a string, found %s", key, platform::JSONTypeName(*v));
  return v->get<std::string>();
}

Result<Time> ExpiryField(const Json& object, const char* key) {
  auto text = StringField(object, key);
  if (!text) return text.error();
  // StringField returns an empty string both for a missing field and for one holding "", so the
  // field is looked up again: a missing or null one means kZeroTime, while a present "" goes on to
  // ParseExpiry as text.
  if (Field(object, key) == nullptr) return kZeroTime;
  auto t = ParseExpiry(*text);
  if (!t) return Errorf("field %q: %w", key, t.error());
  return *t;
}

Result<std::string> Marshal(const OrderedJson& v) {
  // The JSON library reports trouble, such as a string that is not valid UTF-8, by throwing; it is
  // turned into a Result here so that callers have one way to handle failure.
  try {
    return platform::MarshalJSON(v);
  } catch (const nlohmann::json::exception&) {
    // The library's own text may quote a token's bytes.
    return Error("a value cannot be written as JSON");
  }
}

}  // namespace

Result<std::string> MarshalLoginTokenJSONRecord(const LoginTokenJSONRecord& record) {
  // The ordered object keeps keys in the order they are assigned, where the plain json type would
  // sort them; moving these lines changes the file's layout.
  OrderedJson v = OrderedJson::object();
  v["version"] = record.Version;
  v["token_expiry"] = FormatExpiry(record.TokenExpiry);
  v["token"] = record.Token;
  return Marshal(v);
}

Result<LoginTokenJSONRecord> UnmarshalLoginTokenJSONRecord(std::string_view text) {
  auto v = platform::ParseFirstJSON(text);
  if (!v) return v.error();
  if (auto ok = CheckObject(*v, {"version", "token_expiry", "token"}); !ok) return ok.error();
  LoginTokenJSONRecord record;
  auto version = StringField(*v, "version");
  if (!version) return version.error();
  auto expiry = ExpiryField(*v, "token_expiry");
  if (!expiry) return expiry.error();
  auto token = StringField(*v, "token");
  if (!token) return token.error();
  return LoginTokenJSONRecord{std::move(*version), *expiry, std::move(*token)};
}

// Only the version is judged. An expired token converts like a live one, so the caller has to
// compare the expiry itself.
Result<LoginTokenRecord> ToLoginTokenRecord(const LoginTokenJSONRecord& record) {
  if (record.Version != kCredFileVersion) {
    return Errorf("failed to convert to login token record: unknown version %v", record.Version);
  }
  return LoginTokenRecord{record.Token, record.TokenExpiry};
}

// The record goes to the end of the list and replaces nothing, so if its audience is already
// present FindSTSTokenRecord keeps returning the older entry.
void STSTokenRecordsFile::AddSTSTokenJSONRecord(const STSTokenRecord* record) {
  if (record == nullptr) return;
  Tokens.push_back({record->Audience, record->ExpiryTime, record->TokenValue});
}

void STSTokenRecordsFile::RemoveExpiredSTSTokenRecords(Time now) {
  // The comparison is strict: with expiries of 10:00, 11:00 and 12:00 and `now` at 11:00, only the
  // 10:00 record goes.
  std::erase_if(Tokens, [now](const STSTokenJSONRecord& r) { return now > r.TokenExpiry; });
}

// Expiry is not looked at, so a caller that wants only live tokens runs
// RemoveExpiredSTSTokenRecords first.
Result<STSTokenRecord> STSTokenRecordsFile::FindSTSTokenRecord(std::string_view audience) const {
  for (const STSTokenJSONRecord& r : Tokens) {
    if (r.Audience == audience) return STSTokenRecord{r.Audience, r.Token, r.TokenExpiry};
  }
  return Errorf("STS token record for audience=%v not found in credstore file", audience);
}

Result<std::string> MarshalSTSTokenRecordsFile(const STSTokenRecordsFile& file) {
  // Starting from an array makes an empty list come out as [] and not null. The records keep their
  // order, which decides the match among duplicates.
  OrderedJson tokens = OrderedJson::array();
  for (const STSTokenJSONRecord& r : file.Tokens) {
    OrderedJson t = OrderedJson::object();
    t["audience"] = r.Audience;
    t["token_expiry"] = FormatExpiry(r.TokenExpiry);
    t["token"] = r.Token;
    tokens.push_back(std::move(t));
  }
  OrderedJson v = OrderedJson::object();
  v["version"] = file.Version;
  v["tokens"] = std::move(tokens);
  return Marshal(v);
}

Result<STSTokenRecordsFile> UnmarshalSTSTokenRecordsFile(std::string_view text) {
  auto v = platform::ParseFirstJSON(text);
  if (!v) return v.error();
  if (auto ok = CheckObject(*v, {"version", "tokens"}); !ok) return ok.error();
  STSTokenRecordsFile file;
  auto version = StringField(*v, "version");
  if (!version) return version.error();
  file.Version = std::move(*version);
  if (const Json* tokens = Field(*v, "tokens")) {
    if (!tokens->is_array())
      return Errorf("field \"tokens\": expected an array, found %s", platform::JSONTypeName(*tokens));
    // A single bad entry fails the whole file and no records are returned. A null entry passes
    // CheckObject and becomes a record with empty strings and kZeroTime.
    for (const Json& t : *tokens) {
      if (auto ok = CheckObject(t, {"audience", "token_expiry", "token"}); !ok) {
        return Errorf("field \"tokens\": %w", ok.error());
      }
      auto audience = StringField(t, "audience");
      if (!audience) return Errorf("field \"tokens\": %w", audience.error());
      auto expiry = ExpiryField(t, "token_expiry");
      if (!expiry) return Errorf("field \"tokens\": %w", expiry.error());
      auto token = StringField(t, "token");
      if (!token) return Errorf("field \"tokens\": %w", token.error());
      file.Tokens.push_back({std::move(*audience), *expiry, std::move(*token)});
    }
  }
  return file;
}

}  // namespace gatehouse
