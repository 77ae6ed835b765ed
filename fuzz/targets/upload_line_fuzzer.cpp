// Upload lines and the terminal time texts, in a zone with daylight saving time. Every line
// of the input either gives a punch or is refused, and a reference written here decides
// which: a punch needs a tab, a blank inside the second field, and date and time texts of
// three parts each; it is refused beyond that only when its numbers do not fit. A punch
// carries the employee number and the date and time texts trimmed of white space (checked
// with a reference trim), its instant is the wall-clock time of those texts in the local
// zone (checked against the C library's timegm, skipped hours excepted), and that instant
// printed as a terminal time text reads back to the same instant (or, inside a repeated
// hour, to one that prints the same).
//
// Input: upload lines separated by line feeds, as an ATTLOG body.
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/strings.h"
#include "device/upload.h"
#include "fuzz_check.h"
#include "utf8_reference.h"

namespace {

using velto::fuzz::decodeAt;
using velto::fuzz::show;

// Central European rules, spelled out so that no zone database is needed.
constexpr const char* kZone = "CET-1CEST,M3.5.0,M10.5.0/3";

bool isSpace(long cp) {
  return (cp >= 9 && cp <= 13) || cp == ' ' || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string trim(std::string_view s) {
  std::vector<std::pair<size_t, size_t>> kept;  // [start, end) of each non-space character
  for (size_t at = 0; at < s.size();) {
    const auto [cp, len] = decodeAt(s, at);
    if (!isSpace(cp)) kept.emplace_back(at, at + len);
    at += len;
  }
  if (kept.empty()) return {};
  return std::string(s.substr(kept.front().first, kept.back().second - kept.front().first));
}

std::vector<std::string_view> parts(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

struct Expected {
  std::string employee, date, time;
};

// The line's texts when its shape holds a punch.
std::optional<Expected> shape(std::string_view line) {
  const auto fields = parts(line, '\t');
  if (fields.size() < 2) return std::nullopt;
  const auto dateTime = parts(fields[1], ' ');
  if (dateTime.size() < 2) return std::nullopt;
  Expected e{trim(fields[0]), trim(dateTime[0]), trim(dateTime[1])};
  if (parts(e.date, '-').size() < 3 || parts(e.time, ':').size() < 3) return std::nullopt;
  return e;
}

// A part as a number: an optional sign and digits, anything else 0; nothing when too long
// for the reference to judge.
std::optional<long long> number(std::string_view part) {
  std::string_view digits = part;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  if (digits.find_first_not_of('0') != std::string_view::npos &&
      digits.size() - digits.find_first_not_of('0') > 12) {
    return std::nullopt;
  }
  return std::strtoll(std::string(part).c_str(), nullptr, 10);
}

// The wall-clock reading of the texts as seconds since 1970 in UTC, from the C library.
std::optional<int64_t> wallClock(const Expected& e) {
  const auto d = parts(e.date, '-');
  const auto t = parts(e.time, ':');
  long long f[6];
  for (int i = 0; i < 6; ++i) {
    const auto v = number(i < 3 ? d[i] : t[i - 3]);
    if (!v || *v < INT_MIN / 2 || *v > INT_MAX / 2) return std::nullopt;
    f[i] = *v;
  }
  struct tm tm = {};
  tm.tm_year = static_cast<int>(f[0] - 1900);
  tm.tm_mon = static_cast<int>(f[1] - 1);
  tm.tm_mday = static_cast<int>(f[2]);
  tm.tm_hour = static_cast<int>(f[3]);
  tm.tm_min = static_cast<int>(f[4]);
  tm.tm_sec = static_cast<int>(f[5]);
  errno = 0;
  const time_t wall = timegm(&tm);
  if (wall == static_cast<time_t>(-1) && errno != 0) return std::nullopt;
  return static_cast<int64_t>(wall);
}

// True when some instant shows the wall-clock reading `wall` in the local zone.
bool wallClockExists(int64_t wall) {
  for (int64_t probe : {wall - 86400, wall, wall + 86400}) {
    const int64_t t = wall - velto::base::localOffsetAt(probe);
    if (t + velto::base::localOffsetAt(t) == wall) return true;
  }
  return false;
}

void checkLine(std::string_view line) {
  const std::optional<velto::store::Punch> punch = velto::device::readPunch(line);
  const std::optional<Expected> expected = shape(line);
  if (!expected) {
    FUZZ_CHECK(!punch, "a punch from the malformed line " + show(line));
    return;
  }
  const std::optional<int64_t> wall = wallClock(*expected);
  if (!punch) {
    FUZZ_CHECK(!wall, "the line " + show(line) + " was refused");
    return;
  }
  FUZZ_CHECK(punch->RecordEmployeeNumber == expected->employee &&
                 punch->RecordDate == expected->date && punch->RecordTime == expected->time,
             "line " + show(line) + " gave " + show(punch->RecordEmployeeNumber) + " " +
                 show(punch->RecordDate) + " " + show(punch->RecordTime));

  const int64_t instant = punch->RecordUnixTime;
  if (wall && wallClockExists(*wall)) {
    FUZZ_CHECK(instant + velto::base::localOffsetAt(instant) == *wall,
               "line " + show(line) + " gave " + std::to_string(instant) + ", wall clock " +
                   std::to_string(*wall));
  }

  const std::string printed = velto::base::getTimestampInTerminalFormat(instant);
  if (printed.front() == '-') return;  // years before 0 have no terminal time text
  const size_t blank = printed.find(' ');
  const auto again = velto::base::getUnixTime(printed.substr(0, blank), printed.substr(blank + 1));
  FUZZ_CHECK(
      again && (*again == instant || velto::base::getTimestampInTerminalFormat(*again) == printed),
      "line " + show(line) + ": " + std::to_string(instant) + " printed as " + show(printed) +
          " reads back as " + (again ? std::to_string(*again) : std::string("nothing")));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", kZone, 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (std::string_view line : parts(velto::fuzz::asText(data, size), '\n')) checkLine(line);
  return 0;
}
