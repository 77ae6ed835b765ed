/*
 * Checks the conversions between Unix seconds and text: HTTP dates, the terminals' local format,
 * and date and time strings read back to seconds. Results that depend on the zone are tested under
 * a ScopedTz, which sets the zone for the enclosing block. Reading is lenient about the value of a
 * part but strict about the number of parts, while parseDecimalInt64 accepts no stray character.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include "support/scoped_tz.h"

namespace velto::base {
namespace {

using testing::ScopedTz;

constexpr int64_t k2010 = 1262304000;  // 2010-01-01 00:00:00 UTC

TEST(HttpDate, IsImfFixdateInUtcWhateverTheLocalZone) {
  ScopedTz tz(testing::kUtcPlus2);
  // The zone is two hours ahead, so a local reading would show 15:03:05 here.
  EXPECT_EQ(httpDate(1666789385), "Wed, 26 Oct 2022 13:03:05 GMT");
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // Times before 1970 must round down to the previous day, not toward zero.
  EXPECT_EQ(httpDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
}

TEST(TerminalTime, IsLocalWallClock) {
  {
    ScopedTz tz(testing::kUtc);
    EXPECT_EQ(getTimestampInTerminalFormat(0), "1970-01-01 00:00:00");
    EXPECT_EQ(getTimestampInTerminalFormat(1666789385), "2022-10-26 13:03:05");
  }
  {
    ScopedTz tz(testing::kUtcPlus2);
    EXPECT_EQ(getTimestampInTerminalFormat(0), "1970-01-01 02:00:00");
  }
  {
    // In POSIX zone strings the number counts hours west of Greenwich, so EST5 is five hours
    // behind UTC and midnight becomes 19:00 the day before.
    ScopedTz tz("EST5");
    EXPECT_EQ(getTimestampInTerminalFormat(0), "1969-12-31 19:00:00");
  }
}

TEST(GetUnixTime, CarriesOutOfRangeFieldsAndReadsBadPartsAsZero) {
  ScopedTz tz(testing::kUtc);
  // value() throws on an empty result, so a failed parse breaks the test instead of comparing
  // equal to another failed parse.
  const auto at = [](const char* d, const char* t) { return getUnixTime(d, t).value(); };
  const int64_t ref = at("2022-10-26", "08:05:03");
  // Each row pairs an odd input with the regular one that must give the same second. Fields carry:
  // February 30 is two days past the 28th, hence March 2, and month 0 is December of the year
  // before. A part that is no number counts as 0, so " 08" with its leading space becomes hour 0.
  // Parts after the third are ignored.
  const struct {
    const char *date, *time, *sameAsDate, *sameAsTime;
  } kCases[] = {
      {"2022-10-26", "8:5:3", "2022-10-26", "08:05:03"},
      {"2022-02-30", "00:00:00", "2022-03-02", "00:00:00"},
      {"2022-13-01", "00:00:00", "2023-01-01", "00:00:00"},
      {"2022-00-15", "00:00:00", "2021-12-15", "00:00:00"},
      {"2022-03-00", "00:00:00", "2022-02-28", "00:00:00"},
      {"2022-10-26", "00:00:60", "2022-10-26", "00:01:00"},
      {"2022-10-26", "24:00:00", "2022-10-27", "00:00:00"},
      {"2022-10-26", "10:-1:00", "2022-10-26", "09:59:00"},
      {"2022-10-26", "+08:05:03", "2022-10-26", "08:05:03"},
      {"2022-1O-26", "00:00:00", "2021-12-26", "00:00:00"},  // letter O: month 0
      {"2022-10-26", " 08:05:03", "2022-10-26", "00:05:03"},
      {"2022--26", "00:00:00", "2021-12-26", "00:00:00"},
      {"2022-10-26-7", "08:05:03:99", "2022-10-26", "08:05:03"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.date) + " " + c.time);
    EXPECT_EQ(at(c.date, c.time), at(c.sameAsDate, c.sameAsTime));
  }
  // The table compares the function with itself, so this fixes an absolute value: 1666742400 for
  // the day plus 8 * 3600 + 5 * 60 + 3 = 29103.
  EXPECT_EQ(ref, 1666771503);
  EXPECT_EQ(at("22-01-01", "00:00:00"), -61472908800);  // the year 22, not 2022
}

TEST(GetUnixTime, FailsOnTooFewPartsOrOverflow) {
  // A missing part fails where a bad one would read as 0. Slashes do not split, so "2022/10/26" is
  // a single part. A year beyond 64 bits fails too, and INT64_MAX fits as a number but overflows
  // once turned into seconds.
  const struct {
    const char *date, *time;
  } kCases[] = {{"", "00:00:00"},         {"2022-10-26", ""},
                {"2022-10", "00:00:00"},  {"2022-10-26", "08:05"},
                {"2022/10/26", "00:00:00"}, {"99999999999999999999-01-01", "00:00:00"},
                {"9223372036854775807-01-01", "00:00:00"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.date) + " " + c.time);
    EXPECT_FALSE(getUnixTime(c.date, c.time).has_value());
  }
}

TEST(GetUnixTime, UsesTheLocalZone) {
  {
    ScopedTz tz(testing::kUtc);
    EXPECT_EQ(getUnixTime("2010-01-01", "00:00:00"), k2010);
  }
  {
    ScopedTz tz(testing::kUtcPlus2);
    // Midnight two hours east of Greenwich comes 7200 seconds before midnight UTC.
    EXPECT_EQ(getUnixTime("2010-01-01", "00:00:00"), k2010 - 7200);
  }
}

TEST(GetUnixTime, SettlesSkippedAndRepeatedHours) {
  // Both unusual cases settle on UTC+1. The skipped 02:30 therefore names the instant that clocks
  // show as 03:30 that day.
  ScopedTz tz(testing::kCentralEurope);
  // Clocks jump from 02:00 to 03:00 on 2022-03-27: 02:30 is read with the winter offset.
  EXPECT_EQ(getUnixTime("2022-03-27", "02:30:00"), 1648344600);  // 01:30 UTC
  // 02:30 happens twice on 2022-10-30: the second time (winter, UTC+1) is taken.
  EXPECT_EQ(getUnixTime("2022-10-30", "02:30:00"), 1667093400);  // 01:30 UTC
  // Ordinary summer and winter times.
  EXPECT_EQ(getUnixTime("2022-07-01", "12:00:00"), 1656669600);  // 10:00 UTC
  EXPECT_EQ(getUnixTime("2022-12-01", "12:00:00"), 1669892400);  // 11:00 UTC
}

TEST(ParseDecimalInt64, AcceptsSignedDigitsInRangeOnly) {
  // The whole text must be one number. INT64_MIN is accepted although its magnitude does not fit a
  // positive int64_t, so parsing the digits first and negating afterwards would lose it.
  const struct {
    const char* text;
    std::optional<int64_t> want;
  } kCases[] = {
      {"0", 0},
      {"+42", 42},
      {"-0", 0},
      {"007", 7},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"1_000", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseDecimalInt64(c.text), c.want);
  }
}

}  // namespace
}  // namespace velto::base
