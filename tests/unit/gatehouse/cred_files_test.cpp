/*
 * Pins down the JSON form of the login token record and of the STS token records file, along with
 * the rules for their contents. The tests marshal records and compare the text byte for byte,
 * parse good and bad text, and then exercise adding, finding and pruning STS records in memory.
 * Times are passed in as fixed values, so no result depends on the clock.
 */
#include "gatehouse/cred_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/env.h"
#include "testkit/matchers.h"

namespace gatehouse {
namespace {

using namespace std::chrono;
using ::testing::StartsWith;
using testkit::FailsWithMessage;
using testkit::Succeeds;

const Time kNoon = sys_days{2026y / 12 / 15} + 12h;

TEST(LoginTokenJSONRecord, WrittenCompactInKeyOrderWithEscapesAndLocalOffset) {
  // POSIX TZ strings count westward, so IST-5:30 means five and a half hours ahead of UTC. Noon
  // UTC is therefore written as 17:30 with +05:30, and the 120 ms as .12 without a trailing zero.
  testkit::ScopedEnv tz("TZ", "IST-5:30");
  auto json = MarshalLoginTokenJSONRecord({"1", kNoon + 120ms, "a<b>&c\"d"});
  ASSERT_THAT(json, Succeeds());
  EXPECT_EQ(*json,
            R"({"version":"1","token_expiry":"2026-12-15T17:30:00.12+05:30","token":"a\u003cb\u003e\u0026c\"d"})");
  // The zero time is written as other clients write it, and read back as the zero time.
  json = MarshalLoginTokenJSONRecord({"1", kZeroTime, ""});
  // The zero time comes out with Z even though the local offset is still +05:30.
  EXPECT_EQ(*json, R"({"version":"1","token_expiry":"0001-01-01T00:00:00Z","token":""})");
  auto back = UnmarshalLoginTokenJSONRecord(*json);
  ASSERT_THAT(back, Succeeds());
  EXPECT_EQ(back->TokenExpiry, kZeroTime);
}

TEST(LoginTokenJSONRecord, ReadStrictlyFromTheFirstValue) {
  // The offset is applied on reading: 17:30 at +05:30 is the same instant as kNoon. The text after
  // the closing brace is not an error.
  auto r = UnmarshalLoginTokenJSONRecord(
      R"({"version":"1","token_expiry":"2026-12-15T17:30:00.12+05:30","token":"t\u003c"} anything after it)");
  ASSERT_THAT(r, Succeeds());
  EXPECT_EQ(r->Version, "1");
  EXPECT_EQ(r->TokenExpiry, kNoon + 120ms);
  EXPECT_EQ(r->Token, "t<");

  // Missing keys and nulls leave their fields empty.
  r = UnmarshalLoginTokenJSONRecord(R"({"token":null})");
  ASSERT_THAT(r, Succeeds());
  EXPECT_EQ(r->Version, "");
  EXPECT_EQ(r->TokenExpiry, kZeroTime);
  EXPECT_EQ(r->Token, "");

  // Keys are matched with case, so Version is unknown. A wrong type is reported by field and kind
  // of value, which keeps the text "secret" out of the messages.
  struct Bad {
    const char* text;
    const char* message;
  } bad[] = {
      {R"({"version":"1","token":"secret","extra":1})", R"(unknown field "extra")"},
      {R"({"Version":"1"})", R"(unknown field "Version")"},
      {R"({"version":1})", R"(field "version": expected a string, found number)"},
      {R"({"token":["secret"]})", R"(field "token": expected a string, found array)"},
      {R"({"token_expiry":"tomorrow"})", R"(field "token_expiry": cannot parse "tomorrow" as an RFC 3339 time)"},
      {R"(["secret"])", "expected a JSON object, found array"},
  };
  for (const Bad& b : bad) EXPECT_THAT(UnmarshalLoginTokenJSONRecord(b.text), FailsWithMessage(b.message)) << b.text;
  EXPECT_THAT(UnmarshalLoginTokenJSONRecord(""), FailsWithMessage(StartsWith("invalid JSON at byte")));
}

TEST(LoginTokenJSONRecord, OnlyVersionOneConverts) {
  auto record = ToLoginTokenRecord({"1", kNoon, "tok"});
  ASSERT_THAT(record, Succeeds());
  EXPECT_EQ(*record, (LoginTokenRecord{"tok", kNoon}));
  // The expiry is the caller's business: a long-expired token converts.
  EXPECT_THAT(ToLoginTokenRecord({"1", kZeroTime, "tok"}), Succeeds());
  EXPECT_THAT(ToLoginTokenRecord({"2", kNoon, "tok"}),
              FailsWithMessage("failed to convert to login token record: unknown version 2"));
  // A missing version reads as an empty string, so it is refused like any other, and the message
  // ends after the space.
  EXPECT_THAT(ToLoginTokenRecord({"", kNoon, "tok"}),
              FailsWithMessage("failed to convert to login token record: unknown version "));
}

TEST(STSTokenRecordsFile, AddPruneAndFind) {
  STSTokenRecordsFile file{"1", {}};
  // Relative to noon, the expiries are 11:00 for a_old, 13:00 for b, 14:00 for a_new and exactly
  // 12:00 for edge.
  const STSTokenRecord a_old{"a", "old", kNoon - 1h};
  const STSTokenRecord b{"b", "tb", kNoon + 1h};
  const STSTokenRecord a_new{"a", "new", kNoon + 2h};
  const STSTokenRecord edge{"c", "tc", kNoon};
  // The cast gives the list one element type; a bare nullptr would stop its type from being
  // deduced. The null record is skipped, so five pointers leave four records.
  for (const STSTokenRecord* r : {&a_old, &b, static_cast<const STSTokenRecord*>(nullptr), &a_new, &edge}) {
    file.AddSTSTokenJSONRecord(r);
  }
  ASSERT_EQ(file.Tokens.size(), 4u);
  // The first record of an audience wins, whether or not it has expired.
  EXPECT_EQ(*file.FindSTSTokenRecord("a"), a_old);
  EXPECT_THAT(file.FindSTSTokenRecord("A"),
              FailsWithMessage("STS token record for audience=A not found in credstore file"));

  // Expired means now is after the expiry: a record expiring right now stays.
  file.RemoveExpiredSTSTokenRecords(kNoon);
  // Just a_old is gone, and b, a_new and edge keep their order. With the first record of its
  // audience removed, the lookup of a now reaches a_new.
  ASSERT_EQ(file.Tokens.size(), 3u);
  EXPECT_EQ(*file.FindSTSTokenRecord("a"), a_new);
  EXPECT_EQ(file.Tokens[0].Audience, "b");
  EXPECT_EQ(file.Tokens[2].Audience, "c");
  // One nanosecond past noon, edge has expired too, which leaves b and a_new.
  file.RemoveExpiredSTSTokenRecords(kNoon + 1ns);
  EXPECT_EQ(file.Tokens.size(), 2u);
}

TEST(STSTokenRecordsFile, WrittenAndReadByteForByte) {
  testkit::ScopedEnv tz("TZ", "UTC");
  STSTokenRecordsFile file{"1", {{"aud<1>", kNoon, "t&1"}, {"aud2", kNoon + 1ns, "t2"}}};
  const std::string want =
      R"({"version":"1","tokens":[{"audience":"aud\u003c1\u003e","token_expiry":"2026-12-15T12:00:00Z","token":"t\u00261"},)"
      R"({"audience":"aud2","token_expiry":"2026-12-15T12:00:00.000000001Z","token":"t2"}]})";
  // A whole second is written without a fraction, while one extra nanosecond needs all nine
  // digits.
  EXPECT_EQ(*MarshalSTSTokenRecordsFile(file), want);
  auto back = UnmarshalSTSTokenRecordsFile(want);
  ASSERT_THAT(back, Succeeds());
  EXPECT_EQ(*MarshalSTSTokenRecordsFile(*back), want);
  // None left: an empty array, never null.
  EXPECT_EQ(*MarshalSTSTokenRecordsFile({"1", {}}), R"({"version":"1","tokens":[]})");

  // An error inside a record is prefixed with the field that holds it, so a bad expiry reads as
  // tokens first and then token_expiry. The index of the record is not given.
  struct Bad {
    const char* text;
    const char* message;
  } bad[] = {
      {R"({"version":"1","tokens":[],"next":""})", R"(unknown field "next")"},
      {R"({"version":"1","tokens":[{"audience":"a","token":"secret","scope":"x"}]})",
       R"(field "tokens": unknown field "scope")"},
      {R"({"version":"1","tokens":{}})", R"(field "tokens": expected an array, found object)"},
      {R"({"version":"1","tokens":[{"token_expiry":5}]})",
       R"(field "tokens": field "token_expiry": expected a string, found number)"},
  };
  for (const Bad& b : bad) EXPECT_THAT(UnmarshalSTSTokenRecordsFile(b.text), FailsWithMessage(b.message)) << b.text;
  // The version is the store's to judge.
  EXPECT_EQ(UnmarshalSTSTokenRecordsFile(R"({"version":"2"})")->Version, "2");
}

}  // namespace
}  // namespace gatehouse
