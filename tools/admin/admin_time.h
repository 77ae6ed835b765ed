// The times and durations of velto-admin's command line, and the short forms it prints.
// "Local" is the host's time zone, as in velto itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto::admin {

// TIME on the command line: unix seconds ("1700000000", "-5"), or ISO 8601 as a date
// ("2026-11-01"), a date and time to the minute or second with "T" or one space between
// ("2026-11-01T08:00", "2026-11-01 08:00:00"), local unless followed by "Z" or an offset
// "+hh:mm" / "-hhmm". Fields out of range (month 13, 25:00) are rejected: nothing.
std::optional<int64_t> parseTime(std::string_view text);

// DURATION: one or more of a number and a unit s, m, h, d, w ("90s", "10m", "1h30m", "7d");
// a bare number counts seconds. Nothing for an empty text, an unknown unit or an overflow.
std::optional<int64_t> parseDuration(std::string_view text);

// "2026-11-01 08:00:00" in the local zone.
std::string localText(int64_t unix);

// An age for people: "45s", "12m 5s", "3h 4m", "2d 3h"; "-" before a negative one.
std::string ageText(int64_t seconds);

// now - then, held at the 64-bit limits (stored times are whatever another program wrote).
int64_t secondsSince(int64_t now, int64_t then);

// Unix time of the local midnight that began the day holding `now`.
int64_t startOfLocalDay(int64_t now);

}  // namespace velto::admin
