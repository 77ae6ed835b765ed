// Command-line times and durations of velto-admin, checked strictly before velto's own
// wall-clock conversion (which is lenient, as terminals need) turns local text into instants.
#include "admin_time.h"

#include <time.h>

#include <charconv>

#include "base/civil.h"
#include "base/clock.h"

namespace velto::admin {
namespace {

// Exactly `n` ASCII digits at `pos`; advances `pos`.
std::optional<int> digits(std::string_view s, size_t& pos, size_t n) {
  // `pos` moves only on success, and a short text fails here before a byte is read. Callers ask
  // for 2 or 4 digits, so `v` cannot overflow.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return v;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// The offset after a time: "Z", "+hh:mm", "+hhmm" (or "-"); seconds east of UTC.
std::optional<int> offsetSeconds(std::string_view s, size_t& pos) {
  if (expect(s, pos, 'Z')) return 0;
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
  const int sign = s[pos++] == '-' ? -1 : 1;
  const auto hh = digits(s, pos, 2);
  if (!hh) return std::nullopt;
  // The result is ignored on purpose: the colon is optional, so "+0130" and "+01:30" read the
  // same.
  expect(s, pos, ':');
  const auto mm = digits(s, pos, 2);
  if (!mm || *hh > 23 || *mm > 59) return std::nullopt;
  // "-02:30" gives -(2 * 3600 + 30 * 60) = -9000.
  return sign * (*hh * 3600 + *mm * 60);
}

std::optional<int64_t> parseIso(std::string_view s) {
  size_t pos = 0;
  const auto y = digits(s, pos, 4);
  if (!y || !expect(s, pos, '-')) return std::nullopt;
  const auto mo = digits(s, pos, 2);
  if (!mo || !expect(s, pos, '-')) return std::nullopt;
  const auto d = digits(s, pos, 2);
  // The order matters: the month is known to be 1 to 12 before daysInMonth sees it. 2023-02-29 is
  // rejected here.
  if (!d || *mo < 1 || *mo > 12 || *d < 1 || *d > base::daysInMonth(*y, *mo)) return std::nullopt;
  int h = 0, mi = 0, sec = 0;
  if (pos < s.size() && (s[pos] == 'T' || s[pos] == ' ')) {
    ++pos;
    const auto hh = digits(s, pos, 2);
    if (!hh || !expect(s, pos, ':')) return std::nullopt;
    const auto mm = digits(s, pos, 2);
    if (!mm) return std::nullopt;
    h = *hh;
    mi = *mm;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      const auto ss = digits(s, pos, 2);
      if (!ss) return std::nullopt;
      sec = *ss;
    }
    if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  }
  // Nothing follows the time, so it is local and velto's own conversion applies the zone. The
  // fields have fixed widths, so the first 10 bytes are exactly the date.
  if (pos == s.size()) {
    const std::string date(s.substr(0, 10));
    const std::string time = std::to_string(h) + ":" + std::to_string(mi) + ":" + std::to_string(sec);
    return base::getUnixTime(date, time);
  }
  const auto offset = offsetSeconds(s, pos);
  if (!offset || pos != s.size()) return std::nullopt;
  // An explicit offset bypasses the local zone: 1970-01-01T01:00+01:00 has a wall time of 3600,
  // less 3600 east of UTC, which gives 0. A date alone may carry an offset too and then means
  // midnight there.
  const int64_t wall = base::daysFromCivil<int64_t>(*y, *mo, *d) * 86400 + h * 3600 + mi * 60 + sec;
  return wall - *offset;
}

}  // namespace

std::optional<int64_t> parseTime(std::string_view text) {
  // Plain numbers come first, so "20261101" is a count of seconds and not a date.
  if (const auto unix = base::parseDecimalInt64(text)) return unix;
  return parseIso(text);
}

std::optional<int64_t> parseDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (const auto plain = base::parseDecimalInt64(text)) {
    return *plain >= 0 ? plain : std::nullopt;
  }
  int64_t total = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    int64_t n = 0;
    const auto res = std::from_chars(text.data() + pos, text.data() + text.size(), n);
    // from_chars accepts a minus sign, hence the test for n < 0; it also reports numbers beyond 64
    // bits through `ec`.
    if (res.ec != std::errc() || res.ptr == text.data() + pos || n < 0) return std::nullopt;
    pos = static_cast<size_t>(res.ptr - text.data());
    // Once a unit is used, each number needs one: "30" alone passed above, but "1h30" ends here.
    if (pos >= text.size()) return std::nullopt;
    int64_t unit = 0;
    switch (text[pos++]) {
      case 's': unit = 1; break;
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      case 'd': unit = 86400; break;
      case 'w': unit = 7 * 86400; break;
      default: return std::nullopt;
    }
    int64_t part = 0;
    // "1h30m" adds 3600 and then 30 * 60 = 1800, giving 5400. Units may come in any order and
    // repeat.
    if (__builtin_mul_overflow(n, unit, &part) || __builtin_add_overflow(total, part, &total)) {
      return std::nullopt;
    }
  }
  return total;
}

std::string localText(int64_t unix) { return base::getTimestampInTerminalFormat(unix); }

std::string ageText(int64_t seconds) {
  std::string out;
  if (seconds < 0) {
    out = "-";
    // -INT64_MIN does not fit in 64 bits, so the nearest positive value stands in for it.
    seconds = seconds == INT64_MIN ? INT64_MAX : -seconds;
  }
  // Two units at most are printed and the rest is cut, not rounded: 273909 is 3d 4h 5m 9s and
  // prints "3d 4h".
  const int64_t d = seconds / 86400, h = seconds / 3600 % 24, m = seconds / 60 % 60, s = seconds % 60;
  if (d > 0) return out + std::to_string(d) + "d " + std::to_string(h) + "h";
  if (h > 0) return out + std::to_string(h) + "h " + std::to_string(m) + "m";
  if (m > 0) return out + std::to_string(m) + "m " + std::to_string(s) + "s";
  return out + std::to_string(s) + "s";
}

int64_t secondsSince(int64_t now, int64_t then) {
  int64_t d = 0;
  // The subtraction can pass the upper limit only when `then` is negative, and the lower one only
  // when it is not, so the sign of `then` picks the limit.
  if (__builtin_sub_overflow(now, then, &d)) return then < 0 ? INT64_MAX : INT64_MIN;
  return d;
}

int64_t startOfLocalDay(int64_t now) {
  const time_t t = static_cast<time_t>(now);
  struct tm tm {};
  localtime_r(&t, &tm);
  std::string date = std::to_string(tm.tm_year + 1900) + "-" + std::to_string(tm.tm_mon + 1) +
                     "-" + std::to_string(tm.tm_mday);
  // Converting the date back, instead of subtracting the hours since midnight, stays right on days
  // when the clocks change. If the conversion gives nothing, the UTC day is used for a
  // non-negative `now`.
  return base::getUnixTime(date, "0:0:0").value_or(now - now % 86400);
}

}  // namespace velto::admin
