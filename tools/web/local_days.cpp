// Local days by the C library's zone rules (TZ, /etc/localtime).
#include "local_days.h"

#include <cstdio>
#include <ctime>

#include "base/civil.h"

namespace velto::web {
namespace {

struct LocalTm {
  std::tm tm{};
  explicit LocalTm(int64_t t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    localtime_r(&tt, &tm);
  }
};

int32_t dayOfTm(const std::tm& tm) {
  return static_cast<int32_t>(base::daysFromCivil<int64_t>(tm.tm_year + 1900, tm.tm_mon + 1,
                                                           int64_t{tm.tm_mday}));
}

// The span of the last day looked up on this thread: the store's punches come in near time
// order, so most look-ups of a bulk read fall on the day of the one before.
struct DaySpan {
  int64_t start = 1, end = 0;
  int32_t day = 0;
};
thread_local DaySpan lastSpan;

}  // namespace

int32_t localDayOf(int64_t unixTime) {
  if (unixTime >= lastSpan.start && unixTime < lastSpan.end) return lastSpan.day;
  const int32_t day = dayOfTm(LocalTm(unixTime).tm);
  // Zone rules can move within a day; the span is trusted only when both ends agree.
  const int64_t start = localDayStart(day), end = localDayStart(day + 1);
  if (start <= unixTime && unixTime < end) lastSpan = {start, end, day};
  return day;
}

int64_t localDayStart(int32_t day) {
  const auto c = base::civilFromDays(day);
  std::tm tm{};
  tm.tm_year = static_cast<int>(c.year) - 1900;
  tm.tm_mon = static_cast<int>(c.month) - 1;
  tm.tm_mday = static_cast<int>(c.day);
  tm.tm_isdst = -1;
  int64_t t = static_cast<int64_t>(std::mktime(&tm));
  // mktime normalises a skipped midnight forwards or backwards by the zone's rules; step to
  // the first second that is on the day itself.
  while (dayOfTm(LocalTm(t).tm) < day) t += 60;
  while (dayOfTm(LocalTm(t - 1).tm) >= day) t -= 60;
  return t;
}

std::string localDayName(int32_t day) {
  const auto c = base::civilFromDays(day);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", static_cast<int>(c.year),
                static_cast<int>(c.month), static_cast<int>(c.day));
  return text;
}

std::optional<int32_t> parseLocalDay(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  const size_t starts[3] = {0, 5, 8}, lengths[3] = {4, 2, 2};
  for (int p = 0; p < 3; ++p) {
    for (size_t i = starts[p]; i < starts[p] + lengths[p]; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      parts[p] = parts[p] * 10 + (s[i] - '0');
    }
  }
  const int32_t day = static_cast<int32_t>(
      base::daysFromCivil<int64_t>(parts[0], parts[1], int64_t{parts[2]}));
  if (localDayName(day) != s) return std::nullopt;  // 2025-02-30 and the like
  return day;
}

int localHourOf(int64_t unixTime) {
  const int64_t hour = (unixTime - localDayStart(localDayOf(unixTime))) / 3600;
  return hour > 23 ? 23 : static_cast<int>(hour);
}

}  // namespace velto::web
