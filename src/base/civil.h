// Proleptic Gregorian calendar arithmetic on day counts relative to 1970-01-01.
// Pure functions, valid far beyond the range of any real timestamp.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>

namespace velto::base {

struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

struct CivilDateTime {
  int64_t year;
  int month, day, hour, minute, second;
};

// Days since 1970-01-01 of the given date; month must be 1..12, day may exceed the month.
// Int is int64_t for stored dates and __int128 for terminal texts of any size.
template <class Int>
constexpr Int daysFromCivil(Int y, int m, Int d) {
  y -= m <= 2;
  const Int era = (y >= 0 ? y : y - 399) / 400;
  const Int yoe = y - era * 400;
  const Int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const Int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

constexpr CivilDate civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (m <= 2), m, d};
}

// Splits seconds since the epoch (already shifted into the wanted zone) into fields.
constexpr CivilDateTime civilFromSeconds(int64_t s) {
  int64_t days = s / 86400;
  int64_t rem = s % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const CivilDate d = civilFromDays(days);
  return CivilDateTime{d.year,
                       d.month,
                       d.day,
                       static_cast<int>(rem / 3600),
                       static_cast<int>(rem / 60 % 60),
                       static_cast<int>(rem % 60)};
}

constexpr bool isLeapYear(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr int daysInMonth(int64_t y, int m) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

// Two digits, zero-filled.
inline void append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Four digits for the years 0..9999, the plain number otherwise.
inline void appendYear(std::string& out, int64_t y) {
  if (y < 0 || y > 9999) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, y);
    out.append(buf, res.ptr);
    return;
  }
  append2(out, static_cast<int>(y / 100));
  append2(out, static_cast<int>(y % 100));
}

// "YYYY<d>MM<d>DD<m>hh:mm:ss", e.g. with '-' and ' ' the terminal time text.
inline void appendCivil(std::string& out, const CivilDateTime& c, char dateSep, char middle) {
  appendYear(out, c.year);
  out.push_back(dateSep);
  append2(out, c.month);
  out.push_back(dateSep);
  append2(out, c.day);
  out.push_back(middle);
  append2(out, c.hour);
  out.push_back(':');
  append2(out, c.minute);
  out.push_back(':');
  append2(out, c.second);
}

}  // namespace velto::base
