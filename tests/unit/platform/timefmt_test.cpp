/*
 * Checks how instants become text and how text becomes instants again: two UTC layouts without a
 * fraction, RFC 3339 with up to nine fraction digits, and the parser for RFC 3339. Formatter and
 * parser also check each other, since texts expected from the one are read back by the other. The
 * local-zone cases work through the TZ environment variable, which belongs to the whole process.
 */
#include "platform/base/timefmt.h"

#include <gtest/gtest.h>

#include "platform/base/format.h"
#include "testkit/env.h"

namespace platform {
namespace {

TEST(FormatUTC, BothLayoutsPadEveryFieldAndDropTheFraction) {
  using namespace std::chrono;
  struct Case {
    // The nanosecond literals convert implicitly to this type only if system_clock ticks in
    // nanoseconds or finer; with a coarser clock the table does not compile.
    system_clock::time_point t;
    const char* rfc3339;
    const char* basic;
  } cases[] = {
      {sys_days{2006y / 1 / 2} + 3h + 4min + 5s + 999ms, "2006-01-02T03:04:05Z", "20060102T030405Z"},
      {sys_days{2024y / 12 / 31} + 23h + 59min + 59s, "2024-12-31T23:59:59Z", "20241231T235959Z"},
      // Before 1970 a fraction still rounds down, to the second before.
      {sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 500ms, "1969-12-31T23:59:59Z", "19691231T235959Z"},
      {system_clock::time_point{} - 1ns, "1969-12-31T23:59:59Z", "19691231T235959Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatUTC(c.t, UTCLayout::kRFC3339), c.rfc3339);
    EXPECT_EQ(FormatUTC(c.t, UTCLayout::kISO8601Basic), c.basic);
  }
}

// Z stands for an offset of exactly zero: -30s shifts the wall time to 11:59:30 and prints +00:00
// instead.
TEST(FormatRFC3339Nano, FractionWithoutTrailingZerosAndTheZoneOffset) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{2026y / 12 / 15} + 12h;
  struct Case {
    system_clock::time_point t;
    seconds offset;
    const char* want;
  } cases[] = {
      {base, 0s, "2026-12-15T12:00:00Z"},
      {base + 500ms, 0s, "2026-12-15T12:00:00.5Z"},
      {base + 123456789ns, 0s, "2026-12-15T12:00:00.123456789Z"},
      {base + 1ns, 0s, "2026-12-15T12:00:00.000000001Z"},
      {base + 120us, 0s, "2026-12-15T12:00:00.00012Z"},
      {base, 5h + 30min, "2026-12-15T17:30:00+05:30"},
      {base + 250ms, -8h, "2026-12-15T04:00:00.25-08:00"},
      // The wall time moves to the next day; an offset's seconds are not shown.
      {base + 12h, 1h + 7s, "2026-12-16T01:00:07+01:00"},
      {base, -30s, "2026-12-15T11:59:30+00:00"},
      // Before 1970 the fraction still counts up from the second before.
      {system_clock::time_point{} - 1ns, 0s, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t, c.offset), c.want);
    // Whatever the offset, reading it back gives the same instant (to the minute of
    // the offset, which is all the text keeps).
    if (c.offset % 60s == 0s) {
      // With 1h + 7s the text 01:00:07+01:00 reads back as 00:00:07Z, seven seconds past the real
      // instant, so offsets with seconds are left out.
      EXPECT_EQ(*ParseRFC3339(c.want), c.t) << c.want;
    }
  }
}

TEST(FormatRFC3339Nano, TakesTheLocalZoneAtThatInstant) {
  using namespace std::chrono;
  // One date on each side of the daylight change: an offset taken from today's date instead of the
  // formatted instant would fail one of the two.
  const sys_seconds winter = sys_days{2026y / 1 / 15} + 12h;
  const sys_seconds summer = sys_days{2026y / 7 / 15} + 12h;
  {
    testkit::ScopedEnv tz("TZ", "UTC");
    EXPECT_EQ(FormatRFC3339Nano(winter + 10ms), "2026-01-15T12:00:00.01Z");
  }
  {
    // POSIX TZ counts hours west of Greenwich as positive, so -5:30 here means +05:30 in the
    // output.
    testkit::ScopedEnv tz("TZ", "IST-5:30");
    EXPECT_EQ(FormatRFC3339Nano(winter), "2026-01-15T17:30:00+05:30");
  }
  {
    // Daylight time by the US rule, which both C libraries' readers of TZ know by this name.
    testkit::ScopedEnv tz("TZ", "EST5EDT");
    EXPECT_EQ(FormatRFC3339Nano(winter), "2026-01-15T07:00:00-05:00");
    EXPECT_EQ(FormatRFC3339Nano(summer), "2026-07-15T08:00:00-04:00");
  }
}

TEST(ParseRFC3339, FractionsZonesAndWhatIsRefused) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{2026y / 12 / 15} + 12h;
  struct Case {
    const char* text;
    system_clock::time_point want;
  } good[] = {
      {"2026-12-15T12:00:00Z", base},
      {"2026-12-15T12:00:00.5Z", base + 500ms},
      {"2026-12-15T12:00:00.123456789Z", base + 123456789ns},
      {"2026-12-15T12:00:00.1234567891Z", base + 123456789ns},
      {"2026-12-15T13:30:00+01:30", base},
      {"2026-12-15T10:00:00-02:00", base},
      {"2026-12-16T00:30:00+12:30", base},
  };
  for (const Case& c : good) {
    auto t = ParseRFC3339(c.text);
    // The streamed error() is evaluated only when the assertion fails, so it is not asked of a
    // successful result.
    ASSERT_TRUE(t) << c.text << ": " << t.error().Message();
    EXPECT_EQ(*t, c.want) << c.text;
  }
  // The last two are well formed, but a 64-bit count of nanoseconds reaches only from about 1677
  // to 2262.
  for (const char* bad :
       {"", "2026-12-15", "2026-12-15T12:00:00", "2026-12-15 12:00:00Z", "2026-12-15T12:00:00UTC",
        "2026-13-15T12:00:00Z", "2026-02-30T12:00:00Z", "2026-12-15T24:00:00Z", "2026-12-15T12:00:00.Z",
        "2026-12-15t12:00:00Z", "2026-12-15T12:00:60Z", "2026-12-15T12:00:00+0100", "2026-12-15T12:00:00Zjunk",
        "9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z"}) {
    auto t = ParseRFC3339(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().Message(), Sprintf("cannot parse %q as an RFC 3339 time", bad));
  }
}

}  // namespace
}  // namespace platform
