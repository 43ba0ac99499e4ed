#include "platform/timefmt.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace platform
