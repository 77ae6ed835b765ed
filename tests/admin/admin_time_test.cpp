/*
 * Checks how the admin code reads times and durations from text, writes ages, subtracts stored
 * times and finds the start of a day. Text that cannot be read must give nothing, not a number.
 * The tests that depend on local time set a central European zone first, which holds for their
 * scope.
 */
#include "admin_time.h"

#include <gtest/gtest.h>

#include "support/scoped_tz.h"

namespace velto::admin {
namespace {

// Without an offset, 08:00 in CET is 07:00 UTC, 1793516400, which is 3600 less than the same text
// with Z. With -0130 it is 09:30 UTC, 5400 more than with Z.
TEST(AdminTime, TimesAreUnixSecondsOrIsoLocalUnlessAnOffsetIsGiven) {
  velto::testing::ScopedTz tz(velto::testing::kCentralEurope);
  const struct {
    const char* text;
    std::optional<int64_t> unix;
  } kCases[] = {
      {"1700000000", 1700000000},
      {"-5", -5},
      {"2026-11-01", 1793487600},            // local midnight, CET (UTC+1)
      {"2026-07-01", 1782856800},            // summer time, UTC+2
      {"2026-11-01T08:00", 1793516400},
      {"2026-11-01 08:00:00", 1793516400},
      {"2026-11-01T08:00:00Z", 1793520000},
      {"2026-11-01T08:00:00+02:00", 1793512800},
      {"2026-11-01T08:00:00-0130", 1793525400},
      {"2024-02-29", 1709161200},
      {"2026-02-29", std::nullopt},           // no such day
      {"2026-13-01", std::nullopt},
      {"2026-11-01T24:00", std::nullopt},
      {"2026-11-01T08", std::nullopt},
      {"2026-11-01T08:00:00+2", std::nullopt},
      {"2026-11-01x", std::nullopt},
      {"26-11-01", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseTime(c.text), c.unix);
  }
}

// A bare number counts as seconds, and 1h30m is 3600 + 1800 = 5400. The long count of weeks would
// overflow 64 bits, so it must be refused, not wrapped.
TEST(AdminTime, DurationsAddUpUnitsAndRejectAnythingElse) {
  const struct {
    const char* text;
    std::optional<int64_t> seconds;
  } kCases[] = {
      {"90", 90},       {"90s", 90},     {"10m", 600},           {"2h", 7200},
      {"1d", 86400},    {"1w", 604800},  {"1h30m", 5400},        {"0", 0},
      {"", std::nullopt}, {"10x", std::nullopt}, {"m", std::nullopt}, {"-5", std::nullopt},
      {"5m-1s", std::nullopt}, {"10", 10}, {"99999999999999999w", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseDuration(c.text), c.seconds);
  }
}

TEST(AdminTime, AgesReadAsTwoUnits) {
  EXPECT_EQ(ageText(45), "45s");
  EXPECT_EQ(ageText(725), "12m 5s");
  EXPECT_EQ(ageText(3 * 3600 + 4 * 60 + 9), "3h 4m");
  EXPECT_EQ(ageText(2 * 86400 + 3 * 3600 + 7), "2d 3h");
  EXPECT_EQ(ageText(-90), "-1m 30s");
}

// 100 - INT64_MIN does not fit in 64 bits, so the result must stop at INT64_MAX.
TEST(AdminTime, AgesOfOddStoredTimesStopAtTheLimits) {
  EXPECT_EQ(secondsSince(100, 40), 60);
  EXPECT_EQ(secondsSince(100, INT64_MIN), INT64_MAX);
  EXPECT_EQ(secondsSince(-100, INT64_MAX), INT64_MIN);
}

// Noon is only 11 hours (39600 s) after midnight on this day; taking off 12 would land on the day
// before.
TEST(AdminTime, TheDayStartsAtLocalMidnightAlsoOnADaylightSavingDay) {
  velto::testing::ScopedTz tz(velto::testing::kCentralEurope);
  // 2026-03-29 is 23 hours long in central Europe; 12:00 local is 10:00 UTC.
  EXPECT_EQ(startOfLocalDay(1774778400), 1774738800);  // 2026-03-29 00:00 +01:00
}

}  // namespace
}  // namespace velto::admin
