// Conversions between instants and the texts that terminals, HTTP and the log use.
// "Local" always means the host's time zone, whose rules the C library loads once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto::base {

// Unix seconds of now (fraction dropped).
int64_t nowUnix();

// Offset of the local zone from UTC, in seconds east, in force at the instant `unix`.
int localOffsetAt(int64_t unix);

// IMF-fixdate text of the instant, in UTC: "Wed, 26 Oct 2022 13:03:05 GMT".
std::string httpDate(int64_t unix);
std::string getCurrentDateHeader();

// "YYYY-MM-DD hh:mm:ss" in the local zone.
std::string getTimestampInTerminalFormat(int64_t timestamp);

// "YYYY/MM/DD hh:mm:ss " of now in the local zone: the header of a log line.
void appendLogHeader(std::string& out);

// Reads a terminal date ("y-m-d") and time ("h:m:s") as local wall-clock time.
// Out-of-range fields carry into the next larger unit; a part that is not a decimal
// integer counts as 0. Gives nothing when either text has fewer than three parts or the
// result does not fit in 64 bits.
std::optional<int64_t> getUnixTime(std::string_view dateStr, std::string_view timeStr);

// Parses an optional sign followed by one or more ASCII digits, nothing else, in the
// signed 64-bit range.
std::optional<int64_t> parseDecimalInt64(std::string_view s);

}  // namespace velto::base
