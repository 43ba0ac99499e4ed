#include "platform/timefmt.h"

#include <gtest/gtest.h>

#include "platform/format.h"

namespace platform {
namespace {

TEST(FormatUTC, BothLayoutsPadEveryFieldAndDropTheFraction) {
  using namespace std::chrono;
  struct Case {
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
    ASSERT_TRUE(t) << c.text << ": " << t.error().Message();
    EXPECT_EQ(*t, c.want) << c.text;
  }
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
