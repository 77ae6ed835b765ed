// Store time texts: writing created/updated times, reading stored datetime values back,
// and the RFC 3339 and statement forms made from them. The read path runs once per row
// of a download, so it parses by hand without allocating.
#include "base/zoned_time.h"

#include <time.h>


#include "base/civil.h"
#include "base/clock.h"

namespace velto::base {
namespace {

// ---- writing ----

// "YYYY-MM-DD<sep>hh:mm:ss" of the wall clock in the zone the time carries.
void appendWallClock(std::string& out, const ZonedTime& t, char sep) {
  appendCivil(out, civilFromSeconds(t.unixSeconds + t.offsetSeconds), '-', sep);
}

// "." and the `digits`-digit fraction with trailing zeros removed; nothing when zero.
void appendFraction(std::string& out, int64_t fraction, int digits) {
  if (fraction == 0) return;
  while (fraction % 10 == 0) {
    fraction /= 10;
    --digits;
  }
  char buf[9];
  for (int i = digits - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  out.push_back('.');
  out.append(buf, static_cast<size_t>(digits));
}

// "+hh:mm" / "-hh:mm"; seconds of an offset are dropped.
void appendOffset(std::string& out, int32_t offsetSeconds) {
  int64_t off = offsetSeconds;
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  append2(out, static_cast<int>(off / 3600));
  out.push_back(':');
  append2(out, static_cast<int>(off / 60 % 60));
}

// ---- reading ----

static_assert(daysFromCivil<int64_t>(1970, 1, 1) == 0);
static_assert(daysFromCivil<int64_t>(1, 1, 1) * 86400 == ZonedTime::kZeroUnixSeconds);

class Cursor {
 public:
  explicit Cursor(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  bool atEnd() const { return p_ == end_; }
  bool peekIs(char c) const { return p_ != end_ && *p_ == c; }
  bool peekDigit() const { return p_ != end_ && isDigit(*p_); }
  bool take(char c) {
    if (!peekIs(c)) return false;
    ++p_;
    return true;
  }
  char takeAny() { return *p_++; }
  // Exactly `n` digits.
  bool digits(int n, int& value) {
    if (end_ - p_ < n) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      if (!isDigit(p_[i])) return false;
      v = v * 10 + (p_[i] - '0');
    }
    p_ += n;
    value = v;
    return true;
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

 private:
  const char* p_;
  const char* end_;
};

}  // namespace

ZonedTime nowLocal() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  ZonedTime t;
  t.unixSeconds = static_cast<int64_t>(ts.tv_sec);
  t.nanos = static_cast<int32_t>(ts.tv_nsec);
  t.offsetSeconds = localOffsetAt(t.unixSeconds);
  return t;
}

std::string formatStoreTime(const ZonedTime& t) {
  std::string out;
  out.reserve(35);
  appendWallClock(out, t, ' ');
  appendFraction(out, t.nanos, 9);
  appendOffset(out, t.offsetSeconds);
  return out;
}

ZonedTime parseStoredTimeText(std::string_view text) {
  // The accepted forms share their prefixes, so one left-to-right pass decides which one
  // matches: date [sep h[h]:mm [:ss [frac] [±hh:mm]]].
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  const ZonedTime zero;
  Cursor c(text);

  int year, month, day;
  if (!c.digits(4, year) || !c.take('-') || !c.digits(2, month) || !c.take('-') ||
      !c.digits(2, day)) {
    return zero;
  }
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return zero;

  int hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  int32_t offset = 0;
  if (!c.atEnd()) {
    if (!c.take(' ') && !c.take('T')) return zero;
    if (!c.peekDigit()) return zero;
    hour = c.takeAny() - '0';
    if (c.peekDigit()) hour = hour * 10 + (c.takeAny() - '0');
    if (hour > 23 || !c.take(':') || !c.digits(2, minute) || minute > 59) return zero;
    if (!c.atEnd()) {
      if (!c.take(':') || !c.digits(2, second) || second > 59) return zero;
      if (c.peekIs('.') || c.peekIs(',')) {
        c.takeAny();
        if (!c.peekDigit()) return zero;
        // Digits beyond the ninth are read but dropped.
        static constexpr int64_t kScale[] = {
            1'000'000'000, 100'000'000, 10'000'000, 1'000'000, 100'000, 10'000, 1'000, 100, 10, 1};
        int count = 0;
        while (c.peekDigit()) {
          const int digit = c.takeAny() - '0';
          if (count < 9) {
            nanos = nanos * 10 + digit;
            ++count;
          }
        }
        nanos *= kScale[count];
      }
      if (!c.atEnd()) {
        const bool negative = c.peekIs('-');
        if (!c.take('+') && !c.take('-')) return zero;
        int offHours, offMinutes;
        // A clock's offset runs to 23:59 either way; anything beyond is no time at all.
        if (!c.digits(2, offHours) || !c.take(':') || !c.digits(2, offMinutes) || offHours > 23 ||
            offMinutes > 59 || !c.atEnd()) {
          return zero;
        }
        offset = (offHours * 60 + offMinutes) * 60;
        if (negative) offset = -offset;
      }
    }
  }

  ZonedTime t;
  const int64_t wall =
      daysFromCivil<int64_t>(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  t.unixSeconds = wall - offset;
  t.nanos = static_cast<int32_t>(nanos);
  t.offsetSeconds = offset;
  return t;
}

ZonedTime fromStoredInteger(int64_t v) {
  constexpr int64_t kSecondsLimit = 1'000'000'000'000;
  ZonedTime t;
  if (v >= -kSecondsLimit && v <= kSecondsLimit) {
    t.unixSeconds = v;
    t.nanos = 0;
    return t;
  }
  int64_t seconds = v / 1000;
  int64_t millis = v % 1000;
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  t.unixSeconds = seconds;
  t.nanos = static_cast<int32_t>(millis * 1'000'000);
  return t;
}

void appendRfc3339(std::string& out, const ZonedTime& t) {
  appendWallClock(out, t, 'T');
  appendFraction(out, t.nanos, 9);
  if (t.offsetSeconds == 0) {
    out.push_back('Z');
  } else {
    appendOffset(out, t.offsetSeconds);
  }
}

std::string formatStatementTime(const ZonedTime& t) {
  std::string out;
  out.reserve(23);
  appendWallClock(out, t, ' ');
  appendFraction(out, t.nanos / 1'000'000, 3);
  return out;
}

}  // namespace velto::base
