/*
 * Converts between clock instants and RFC 3339 style text. Both writing paths shift or floor the
 * instant first, then split it into a calendar day and a time of day, and print those fields with
 * snprintf. The local-time overload looks up the zone's offset at that instant and hands it to the
 * explicit-offset one. Parsing walks a single cursor through the text with small helpers that
 * advance it, checks the field ranges, and only then does clock arithmetic.
 */
#include "platform/base/timefmt.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "platform/base/format.h"
#include "platform/base/internal/local_time.h"

namespace platform {

std::string FormatUTC(std::chrono::system_clock::time_point t, UTCLayout layout) {
  using namespace std::chrono;
  // Flooring instead of truncating keeps times before 1970 right: half a second before the epoch
  // becomes second -1, which is 23:59:59 on 1969-12-31, and the time of day below is never
  // negative.
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  const char* format =
      layout == UTCLayout::kRFC3339 ? "%04d-%02u-%02uT%02ld:%02ld:%02ldZ" : "%04d%02u%02uT%02ld%02ld%02ldZ";
  char buf[64];
  std::snprintf(buf, sizeof buf, format, static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long>(hms.hours().count()),
                static_cast<long>(hms.minutes().count()), static_cast<long>(hms.seconds().count()));
  return buf;
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, std::chrono::seconds utc_offset) {
  using namespace std::chrono;
  // Adding the offset yields a shifted instant whose UTC calendar fields read as the zone's wall
  // time.
  const auto wall = time_point_cast<nanoseconds>(t) + utc_offset;
  const auto secs = floor<seconds>(wall);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                        static_cast<long>(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  // Since `secs` was floored, the remainder lies between 0 and 999999999 even before 1970. The
  // nine-digit zero padding keeps the place value: 5000000 ns prints as ".005000000" and is
  // trimmed to ".005". A nonzero digit is certain to be there, so the trimming stops before the
  // point.
  if (const long long ns = (wall - secs).count(); ns != 0) {
    n = std::snprintf(buf, sizeof buf, ".%09lld", ns);
    std::string_view fraction(buf, static_cast<std::size_t>(n));
    while (fraction.ends_with('0')) fraction.remove_suffix(1);
    // `fraction` is a view into `buf`, so it has to be appended before `buf` is reused for the
    // offset.
    out += fraction;
  }
  if (utc_offset == seconds::zero()) return out + "Z";
  // Whole minutes, truncated toward zero: an offset of seconds shows only its minutes.
  long minutes_east = static_cast<long>(utc_offset.count() / 60);
  char sign = '+';
  // The sign is split off first so that division and remainder work on a positive number: -330
  // minutes gives '-', 5 and 30, printed as "-05:30".
  if (minutes_east < 0) {
    sign = '-';
    minutes_east = -minutes_east;
  }
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, minutes_east / 60, minutes_east % 60);
  return out + buf;
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // The offset is looked up for `t` itself, not for the present moment, because a zone's offset
  // can change over the year.
  const time_t secs = static_cast<time_t>(floor<seconds>(t).time_since_epoch().count());
  std::tm local{};
  long offset = 0;
  LocalTimeAt(secs, local, offset);
  return FormatRFC3339Nano(t, seconds(offset));
}

namespace {

// The next `n` characters as a decimal number, or nullopt when they are not all digits.
std::optional<int> Digits(std::string_view text, std::size_t& at, std::size_t n) {
  if (at + n > text.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  // The cursor moves only on success; a failed call leaves `at` where it was.
  at += n;
  return v;
}

// Steps `at` over `what` if the text continues with it. A mismatch partway leaves `at` after the
// characters that did match, so a caller must give up on false, as ParseRFC3339 does.
bool Expect(std::string_view text, std::size_t& at, std::string_view what) {
  for (char c : what) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
  }
  return true;
}

}  // namespace

Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text) {
  using namespace std::chrono;
  const Error bad = Errorf("cannot parse %q as an RFC 3339 time", text);
  std::size_t at = 0;
  auto y = Digits(text, at, 4);
  if (!y || !Expect(text, at, "-")) return bad;
  auto mo = Digits(text, at, 2);
  if (!mo || !Expect(text, at, "-")) return bad;
  auto d = Digits(text, at, 2);
  if (!d || at >= text.size() || text[at] != 'T') return bad;
  ++at;
  auto h = Digits(text, at, 2);
  if (!h || !Expect(text, at, ":")) return bad;
  auto mi = Digits(text, at, 2);
  if (!mi || !Expect(text, at, ":")) return bad;
  auto s = Digits(text, at, 2);
  if (!s) return bad;
  nanoseconds fraction{0};
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t digits = 0;
    std::int64_t ns = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits past the ninth are below the clock's resolution and dropped.
      if (++digits <= 9) ns = ns * 10 + (text[at] - '0');
      ++at;
    }
    if (digits == 0) return bad;
    // Scales a short fraction up to nanoseconds: ".5" gives ns = 5 after one digit, and eight
    // multiplications make it 500000000.
    for (std::size_t i = std::min<std::size_t>(digits, 9); i < 9; ++i) ns *= 10;
    fraction = nanoseconds(ns);
  }
  minutes offset{0};
  if (at < text.size() && text[at] == 'Z') {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at++] == '-' ? -1 : 1;
    auto oh = Digits(text, at, 2);
    if (!oh || !Expect(text, at, ":")) return bad;
    auto om = Digits(text, at, 2);
    if (!om || *oh > 23 || *om > 59) return bad;
    // The sign covers hours and minutes together, so "-05:30" is -330 minutes.
    offset = minutes(sign * (*oh * 60 + *om));
  } else {
    return bad;
  }
  // Text left over after the zone makes the whole input invalid.
  if (at != text.size()) return bad;
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // ok() rejects days the month lacks, such as 2023-02-29. A seconds value of 60, as in a leap
  // second, is refused too.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 59) return bad;
  // Nanoseconds since 1970 in 64 bits reach from 1677-09-21 to 2262-04-11.
  if (*y < 1678 || *y > 2261) return bad;
  // The offset is subtracted because the text holds wall time: 12:00:00+02:00 is 10:00:00 UTC. The
  // year check above comes first so that the nanosecond conversion cannot overflow; an offset of
  // less than a day cannot carry those years past the limits.
  const sys_seconds secs = sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*s} - offset;
  return time_point_cast<system_clock::duration>(secs) + fraction;
}

}  // namespace platform
