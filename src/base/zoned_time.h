// An instant together with the UTC offset it is shown in, as the record store writes and
// reads its datetime columns, and the texts made from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velto::base {

struct ZonedTime {
  int64_t unixSeconds = kZeroUnixSeconds;
  int32_t nanos = 0;          // 0..999'999'999
  int32_t offsetSeconds = 0;  // east of UTC; 0 means UTC

  // The zero time: 0001-01-01 00:00:00 UTC.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  bool operator==(const ZonedTime&) const = default;
};

// Now, in the local zone with the offset in force now, to the nanosecond.
ZonedTime nowLocal();

// Store time text: "2022-10-26 15:03:05.5+02:00" (fraction only when non-zero, trailing
// zeros removed; a zero offset is "+00:00"). Fixed by the file format, do not change.
std::string formatStoreTime(const ZonedTime& t);

// A stored datetime text read back. One trailing "Z" is dropped, then the text must match
// one of: date[ |T]time[.frac]±hh:mm, date[ |T]time[.frac], date[ |T]hh:mm, date. Without
// an offset it is UTC. Hours run to 23, minutes and seconds to 59, offsets to ±23:59.
// Anything else gives the zero time.
ZonedTime parseStoredTimeText(std::string_view text);

// A stored integer datetime: unix seconds when within ±10^12, else unix milliseconds; UTC.
ZonedTime fromStoredInteger(int64_t v);

// RFC 3339 with the fraction's trailing zeros removed and "Z" for a zero offset:
// 2022-10-26T15:03:05.5+02:00. Appends to `out`.
void appendRfc3339(std::string& out, const ZonedTime& t);

// The form an instant takes inside a logged statement: date, space, hh:mm:ss and, when the
// milliseconds are not zero, "." and the milliseconds without trailing zeros; own zone, no
// offset.
std::string formatStatementTime(const ZonedTime& t);

}  // namespace velto::base
