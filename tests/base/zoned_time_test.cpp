/*
 * Checks a time value made of Unix seconds, nanoseconds and a zone offset, along with the text and
 * integer forms it is converted to and from. The stored form must survive writing and reading
 * back, and the JSON-style RFC 3339 form and the statement form are write-only here. Unreadable
 * text becomes the zero time of year 1 rather than an error. Tables of cases drive most tests,
 * with SCOPED_TRACE naming the row that failed.
 */
#include "base/zoned_time.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "support/scoped_tz.h"

namespace velto::base {
namespace {

using testing::ScopedTz;

constexpr int64_t k20221026_130305 = 1666789385;  // 2022-10-26 13:03:05 UTC
// Midnight of the same day: 13 * 3600 + 3 * 60 + 5 = 46985 seconds before the constant above.
constexpr int64_t k20221026 = 1666742400;         // 2022-10-26 00:00:00 UTC

// The seconds are absolute. The offset changes the wall clock that is shown, not the instant.
ZonedTime at(int64_t unix, int32_t nanos, int32_t offset) { return ZonedTime{unix, nanos, offset}; }

std::string rfc3339(const ZonedTime& t) {
  std::string out;
  appendRfc3339(out, t);
  return out;
}

TEST(NowLocal, CarriesTheLocalOffsetOfNow) {
  const struct {
    const char* tz;
    int32_t offset;
  } kCases[] = {{testing::kUtc, 0}, {testing::kUtcPlus2, 7200}, {"EST5", -18000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tz);
    ScopedTz tz(c.tz);
    // Reading the clock on both sides of the call keeps the test valid when a second passes in
    // between.
    const int64_t before = nowUnix();
    const ZonedTime t = nowLocal();
    const int64_t after = nowUnix();
    EXPECT_EQ(t.offsetSeconds, c.offset);
    EXPECT_GE(t.unixSeconds, before);
    EXPECT_LE(t.unixSeconds, after);
    EXPECT_GE(t.nanos, 0);
    EXPECT_LT(t.nanos, 1'000'000'000);
  }
}

TEST(FormatStoreTime, WritesWallClockFractionAndOffset) {
  // The offset is added to get the wall clock: 13:03:05 UTC with -(5 * 3600 + 30 * 60) gives
  // 07:33:05. Trailing zeros of the fraction are dropped, but leading ones stay, so 1 nanosecond
  // takes nine digits. A default ZonedTime is year 1, not 1970.
  const struct {
    ZonedTime t;
    const char* want;
  } kCases[] = {
      {at(k20221026_130305, 500'000'000, 7200), "2022-10-26 15:03:05.5+02:00"},
      {at(k20221026_130305, 123'456'700, 0), "2022-10-26 13:03:05.1234567+00:00"},
      {at(k20221026_130305, 0, 7200), "2022-10-26 15:03:05+02:00"},
      {at(k20221026_130305, 1, 0), "2022-10-26 13:03:05.000000001+00:00"},
      {at(k20221026_130305, 0, -(5 * 3600 + 30 * 60)), "2022-10-26 07:33:05-05:30"},
      {at(k20221026 - 1, 0, 0), "2022-10-25 23:59:59+00:00"},
      {ZonedTime{}, "0001-01-01 00:00:00+00:00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatStoreTime(c.t), c.want);
    EXPECT_EQ(parseStoredTimeText(c.want), c.t);  // what is written reads back the same
  }
}

TEST(FormatStoreTime, OfNowFollowsTheHostZone) {
  {
    ScopedTz tz(testing::kUtcPlus2);
    const std::string s = formatStoreTime(nowLocal());
    // The offset is taken from the end because the fraction before it varies in length.
    EXPECT_EQ(s.substr(s.size() - 6), "+02:00") << s;
  }
  {
    ScopedTz tz(testing::kUtc);
    const std::string s = formatStoreTime(nowLocal());
    EXPECT_EQ(s.substr(s.size() - 6), "+00:00") << s;
  }
}

TEST(ParseStoredTimeText, ReadsEveryFormAndGivesTheZeroTimeOtherwise) {
  // The valid text "0001-01-01 00:00:00" gives this same value, so a caller cannot tell it from a
  // failed parse.
  const ZonedTime zero;
  const int64_t t = k20221026_130305;
  // The offset is subtracted to get the instant: 15:03:05+02:00 is 13:03:05 UTC. Text without
  // seconds means second 0, hence t - 5 for 13:03. The hour may have one digit (1:02:03 is 3600 +
  // 120 + 3 = 3723), the other fields may not. Fraction digits past the ninth are cut off. One
  // final Z is tolerated even after an offset, but a second one is not. Unlike getUnixTime,
  // nothing carries: February 29 of 2022 is rejected.
  const struct {
    const char* text;
    ZonedTime want;
  } kCases[] = {
      // Offsets are kept as the zone, a zero offset is UTC.
      {"2022-10-26 15:03:05.5+02:00", at(t, 500'000'000, 7200)},
      {"2022-10-26T15:03:05.5+02:00", at(t, 500'000'000, 7200)},
      {"2022-10-26 15:03:05+02:00", at(t, 0, 7200)},
      {"2022-10-26 08:03:05-05:00", at(t, 0, -18000)},
      {"2022-10-26 13:03:05+00:00", at(t, 0, 0)},
      {"2022-10-26 13:03:05-00:00", at(t, 0, 0)},
      {"2022-10-26 15:03:05+02:00Z", at(t, 0, 7200)},
      // Without an offset: UTC.
      {"2022-10-26T13:03:05Z", at(t, 0, 0)},
      {"2022-10-26 13:03:05", at(t, 0, 0)},
      {"2022-10-26 13:03:05,25", at(t, 250'000'000, 0)},
      {"2022-10-26 13:03:05.1234567891234", at(t, 123'456'789, 0)},
      {"2022-10-26 13:03:05.000000001", at(t, 1, 0)},
      {"2022-10-26 13:03", at(t - 5, 0, 0)},
      {"2022-10-26T13:03Z", at(t - 5, 0, 0)},
      {"2022-10-26 1:02:03", at(k20221026 + 3723, 0, 0)},
      {"2022-10-26", at(k20221026, 0, 0)},
      {"2024-01-01 00:00:00+23:59", at(1704067200 - 86340, 0, 86340)},
      {"2024-01-01 00:00:00-23:59", at(1704067200 + 86340, 0, -86340)},
      {"2022-10-26Z", at(k20221026, 0, 0)},
      {"2024-02-29", at(1709164800, 0, 0)},
      {"0001-01-01 00:00:00", zero},
      // Nothing matches.
      {"yesterday", zero},
      {"", zero},
      {"Z", zero},
      {"2022-10-26ZZ", zero},
      {"2022-10-26 ", zero},
      {"2022-1-26", zero},
      {"22-10-26", zero},
      {"2022-13-01", zero},
      {"2022-00-01", zero},
      {"2022-02-29", zero},
      {"2022-04-31", zero},
      {"2022-10-00", zero},
      {"2022-10-26X13:03:05", zero},
      {"2022-10-26 24:00:00", zero},
      {"2022-10-26 123:03:05", zero},
      {"2022-10-26 13:3:05", zero},
      {"2022-10-26 13:60:05", zero},
      {"2022-10-26 13:03:60", zero},
      {"2022-10-26 13:03:5", zero},
      {"2022-10-26 13:03:05.", zero},
      {"2022-10-26 13:03.5", zero},
      {"2022-10-26 13:03+02:00", zero},
      {"2022-10-26 13:03:05 +02:00", zero},
      {"2022-10-26 13:03:05+2:00", zero},
      {"2022-10-26 13:03:05+0200", zero},
      {"2022-10-26 13:03:05+25:00", zero},
      {"2022-10-26 13:03:05+02:61", zero},
      // Offsets a clock cannot have: RFC 3339 offsets run to 23:59.
      {"2024-01-01 00:00:00+24:60", zero},
      {"2024-01-01 00:00:00+24:00", zero},
      {"2024-01-01 00:00:00-24:00", zero},
      {"2024-01-01 00:00:00+23:60", zero},
      {"2022-10-26 14:03:05+00:60", zero},
      {"2022-10-26 13:03:05+02:00:00", zero},
      {"2022-10-26 13:03:05 UTC", zero},
  };
  for (const auto& c : kCases) {
    // The quotes make empty text and trailing spaces visible in a failure message.
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    EXPECT_EQ(parseStoredTimeText(c.text), c.want);
  }
}

TEST(FromStoredInteger, IsSecondsUpToTenToTheTwelfthAndMillisecondsBeyond) {
  // The limit itself still counts as seconds, in both directions. One more is milliseconds:
  // 1'000'000'000'001 becomes 1'000'000'000 seconds and 1 millisecond. Negative values round down
  // so that the nanoseconds stay positive: -1'000'000'000'001 becomes -1'000'000'001 seconds plus
  // 999 milliseconds. INT64_MIN checks that this rounding does not overflow.
  constexpr int64_t kLimit = 1'000'000'000'000;
  const struct {
    int64_t v;
    ZonedTime want;
  } kCases[] = {
      {k20221026_130305, at(k20221026_130305, 0, 0)},
      {k20221026_130305 * 1000, at(k20221026_130305, 0, 0)},
      {k20221026_130305 * 1000 + 500, at(k20221026_130305, 500'000'000, 0)},
      {0, at(0, 0, 0)},
      {kLimit, at(kLimit, 0, 0)},
      {-kLimit, at(-kLimit, 0, 0)},
      {kLimit + 1, at(kLimit / 1000, 1'000'000, 0)},
      {-kLimit - 1, at(-kLimit / 1000 - 1, 999'000'000, 0)},
      {INT64_MIN, at(-9223372036854776, 192'000'000, 0)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(fromStoredInteger(c.v), c.want);
  }
}

TEST(AppendRfc3339, UsesZForUtcAndTrimsTheFraction) {
  // Differs from the store format in the T between date and time and in writing Z, not +00:00, for
  // a zero offset. The fraction is trimmed the same way: 120'000 nanoseconds are .00012.
  const struct {
    ZonedTime t;
    const char* want;
  } kCases[] = {
      {at(k20221026_130305, 500'000'000, 7200), "2022-10-26T15:03:05.5+02:00"},
      {at(k20221026_130305, 500'000'000, 0), "2022-10-26T13:03:05.5Z"},
      {at(k20221026_130305, 0, 0), "2022-10-26T13:03:05Z"},
      {at(k20221026_130305, 120'000, -18000), "2022-10-26T08:03:05.00012-05:00"},
      {at(k20221026_130305, 999'999'999, 0), "2022-10-26T13:03:05.999999999Z"},
      {ZonedTime{}, "0001-01-01T00:00:00Z"},
      {parseStoredTimeText("nonsense"), "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(rfc3339(c.t), c.want);
  }
  std::string out = "[";  // appends, keeping what is there
  appendRfc3339(out, at(0, 0, 0));
  EXPECT_EQ(out, "[1970-01-01T00:00:00Z");
}

TEST(FormatStatementTime, ShowsMillisecondsInTheOwnZoneWithoutOffset) {
  // The fraction is cut to milliseconds, not rounded, and then trimmed: 123'456'789 nanoseconds
  // show as .123, and 999'999 leave no fraction at all.
  const struct {
    ZonedTime t;
    const char* want;
  } kCases[] = {
      {at(k20221026_130305, 500'000'000, 7200), "2022-10-26 15:03:05.5"},
      {at(k20221026_130305, 123'456'789, 0), "2022-10-26 13:03:05.123"},
      {at(k20221026_130305, 10'000'000, 0), "2022-10-26 13:03:05.01"},
      {at(k20221026_130305, 999'999, 0), "2022-10-26 13:03:05"},
      {at(k20221026_130305, 0, -3600), "2022-10-26 12:03:05"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatStatementTime(c.t), c.want);
  }
}

}  // namespace
}  // namespace velto::base
