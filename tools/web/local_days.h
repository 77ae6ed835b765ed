// Local calendar days of velto-web's host: the page's "today", its hours and the API's
// `date=` parameters. Days are numbered from 1970-01-01 of the local calendar.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto::web {

// The local day a unix time falls on.
int32_t localDayOf(int64_t unixTime);
// The unix time of the first second of a local day (its local midnight; the first existing
// second when a clock change skips midnight).
int64_t localDayStart(int32_t day);
// "YYYY-MM-DD" of a day.
std::string localDayName(int32_t day);
// The day named "YYYY-MM-DD" (a real calendar date), or nothing.
std::optional<int32_t> parseLocalDay(std::string_view text);
// The local hour (0..23) of `unixTime` on its own day; the hours of a day with a clock change
// count from its midnight, the 25th hour of a longer day counts as the 24th.
int localHourOf(int64_t unixTime);

}  // namespace velto::web
