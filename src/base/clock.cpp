#include "base/clock.h"

#include <ctime>

#include "base/civil.h"
#include "base/strings.h"

namespace velto::base {
namespace {

// Moves whole multiples of `base` from lo into hi so that 0 <= lo < base.
void norm(__int128& hi, __int128& lo, __int128 base) {
  if (lo < 0) {
    __int128 n = (-lo - 1) / base + 1;
    hi -= n;
    lo += n * base;
  }
  if (lo >= base) {
    __int128 n = lo / base;
    hi += n;
    lo -= n * base;
  }
}

bool hasDecimalSyntax(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

// The same clock as nowLocal(): time() reads the kernel's coarse clock, which can still show the
// previous second for a few milliseconds after clock_gettime() has moved on, so a stored
// created_at could lie a second after the "now" that a poll or a Date header took just after it.
int64_t nowUnix() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

int localOffsetAt(int64_t unix) {
  time_t t = static_cast<time_t>(unix);
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

std::string httpDate(int64_t unix) {
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const CivilDateTime c = civilFromSeconds(unix);
  int64_t days = unix >= 0 ? unix / 86400 : (unix - 86399) / 86400;
  int64_t weekday = days % 7;
  if (weekday < 0) weekday += 7;
  std::string out;
  out.reserve(29);
  out.append(kDays[weekday]).append(", ");
  append2(out, c.day);
  out.push_back(' ');
  out.append(kMonths[c.month - 1]).push_back(' ');
  appendYear(out, c.year);
  out.push_back(' ');
  append2(out, c.hour);
  out.push_back(':');
  append2(out, c.minute);
  out.push_back(':');
  append2(out, c.second);
  out.append(" GMT");
  return out;
}

std::string getCurrentDateHeader() { return httpDate(nowUnix()); }

std::string getTimestampInTerminalFormat(int64_t timestamp) {
  std::string out;
  out.reserve(19);
  appendCivil(out, civilFromSeconds(timestamp + localOffsetAt(timestamp)), '-', ' ');
  return out;
}

void appendLogHeader(std::string& out) {
  const int64_t now = nowUnix();
  appendCivil(out, civilFromSeconds(now + localOffsetAt(now)), '/', ' ');
  out.push_back(' ');
}

std::optional<int64_t> parseDecimalInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  uint64_t magnitude = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    if (magnitude > (UINT64_MAX - 9) / 10) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
  }
  if (!negative && magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

std::optional<int64_t> getUnixTime(std::string_view dateStr, std::string_view timeStr) {
  const auto dateParts = splitAll(dateStr, '-');
  const auto timeParts = splitAll(timeStr, ':');
  if (dateParts.size() < 3 || timeParts.size() < 3) return std::nullopt;

  __int128 fields[6];
  for (int i = 0; i < 6; ++i) {
    std::string_view part = i < 3 ? dateParts[i] : timeParts[i - 3];
    const auto value = parseDecimalInt64(part);
    if (!value && hasDecimalSyntax(part)) return std::nullopt;  // too large for 64 bits
    fields[i] = value.value_or(0);
  }
  __int128 year = fields[0], month = fields[1] - 1, day = fields[2];
  __int128 hour = fields[3], minute = fields[4], second = fields[5];

  norm(year, month, 12);
  norm(minute, second, 60);
  norm(hour, minute, 60);
  norm(day, hour, 24);

  const __int128 days = daysFromCivil(year, static_cast<int>(month) + 1, __int128{1}) + day - 1;
  const __int128 wall = days * 86400 + hour * 3600 + minute * 60 + second;
  // The offset of the local zone, looked up twice so that wall-clock times inside a
  // skipped or repeated hour settle on one instant.
  constexpr __int128 kLimit = static_cast<__int128>(1) << 62;
  if (wall > kLimit || wall < -kLimit) return std::nullopt;
  const int64_t wall64 = static_cast<int64_t>(wall);
  const int64_t guess = wall64 - localOffsetAt(wall64);
  return wall64 - localOffsetAt(guess);
}

}  // namespace velto::base
