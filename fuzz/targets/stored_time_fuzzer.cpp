// Stored datetime values read back and written as RFC 3339 times. Properties: a text is read
// as exactly the time an independent reference gives (the accepted forms as one regular
// expression, the calendar and the instant from the C library's timegm), and a text the
// reference rejects gives exactly the zero time; a text read as a time writes back (in the
// store's own text form) to a text that reads as the same time; every time, from a text or
// from a stored integer, is written as a JSON string that a JSON parser reads as an
// RFC 3339 text naming the same instant, fraction and offset (checked with timegm).
//
// Input: a mode byte; for mode 0-127 the stored text follows, else 8 bytes of a stored
// integer.
#include <time.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "api/json_writer.h"
#include "base/zoned_time.h"
#include "fuzz_check.h"

namespace {

using velto::base::ZonedTime;
using velto::fuzz::show;

std::string describe(const ZonedTime& t) {
  return "{" + std::to_string(t.unixSeconds) + "s " + std::to_string(t.nanos) + "ns offset " +
         std::to_string(t.offsetSeconds) + "s}";
}

// Reads the JSON string back and checks that it is an RFC 3339 text of `t`. Years outside
// 0..9999 (only from stored integers of milliseconds) have no RFC 3339 form; they are let
// through as plain decimal numbers.
void checkRfc3339(const ZonedTime& t, std::string_view source) {
  std::string json;
  velto::api::appendJsonTime(json, t);
  const auto value = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(value.is_string(), "not a JSON string: " + show(json));
  const std::string text = value.get<std::string>();

  static const std::regex kRfc3339(
      R"((\d{4,}|-\d+)-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{0,8}[1-9]))?(Z|([+-])(\d\d):(\d\d)))");
  std::smatch m;
  const std::string detail = show(source) + " read as " + describe(t) + ", written " + show(text);
  FUZZ_CHECK(std::regex_match(text, m, kRfc3339), detail);

  struct tm tm = {};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  FUZZ_CHECK(
      tm.tm_mon < 12 && tm.tm_mday >= 1 && tm.tm_hour < 24 && tm.tm_min < 60 && tm.tm_sec < 60,
      detail);
  const time_t wall = timegm(&tm);
  FUZZ_CHECK(tm.tm_mday == std::stoi(m[3]), "no such day: " + detail);  // not moved on
  int offset = 0;
  if (m[8] != "Z") {
    offset = (std::stoi(m[10]) * 60 + std::stoi(m[11])) * 60 * (m[9] == "-" ? -1 : 1);
    FUZZ_CHECK(offset != 0, "a zero offset is written Z: " + detail);
  }
  std::string fraction = m[7];
  fraction.resize(9, '0');
  FUZZ_CHECK(static_cast<int64_t>(wall) - offset == t.unixSeconds &&
                 std::stol(fraction) == t.nanos && offset == t.offsetSeconds / 60 * 60,
             detail);
}

// The reference reading of a stored text: one trailing "Z" dropped, then
// date[ |T]h[h]:mm[:ss[.|,frac][±hh:mm]] or the date alone; hours to 23, minutes and seconds
// to 59, offsets to ±23:59, days that exist. Nothing when the text is no time.
std::optional<ZonedTime> reference(std::string text) {
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  static const std::regex kForm(
      R"((\d{4})-(\d\d)-(\d\d)(?:[ T](\d\d?):(\d\d)(?::(\d\d)(?:[.,](\d+))?(?:([+-])(\d\d):(\d\d))?)?)?)");
  std::smatch m;
  if (!std::regex_match(text, m, kForm)) return std::nullopt;
  auto number = [&](int i) { return m[i].matched ? std::stoi(m[i]) : 0; };
  struct tm tm = {};
  tm.tm_year = number(1) - 1900;
  tm.tm_mon = number(2) - 1;
  tm.tm_mday = number(3);
  tm.tm_hour = number(4);
  tm.tm_min = number(5);
  tm.tm_sec = number(6);
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 59 || number(9) > 23 || number(10) > 59) {
    return std::nullopt;
  }
  const time_t wall = timegm(&tm);
  if (tm.tm_mday != number(3)) return std::nullopt;  // timegm moved on: no such day
  ZonedTime t;
  t.offsetSeconds = (number(9) * 60 + number(10)) * 60 * (m[8] == "-" ? -1 : 1);
  t.unixSeconds = static_cast<int64_t>(wall) - t.offsetSeconds;
  std::string fraction = m[7].str().substr(0, 9);
  fraction.resize(9, '0');
  t.nanos = std::stoi(fraction);
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] >= 128) {
    int64_t v = 0;
    std::memcpy(&v, data + 1, std::min<size_t>(size - 1, sizeof v));
    const ZonedTime t = velto::base::fromStoredInteger(v);
    const bool seconds = v >= -1'000'000'000'000 && v <= 1'000'000'000'000;
    FUZZ_CHECK(
        t.offsetSeconds == 0 && t.nanos >= 0 && t.nanos < 1'000'000'000 &&
            (seconds ? t.unixSeconds == v && t.nanos == 0
                     : static_cast<__int128>(t.unixSeconds) * 1000 + t.nanos / 1'000'000 == v),
        std::to_string(v) + " read as " + describe(t));
    checkRfc3339(t, std::to_string(v));
    return 0;
  }

  const std::string_view text = velto::fuzz::asText(data + 1, size - 1);
  const ZonedTime t = velto::base::parseStoredTimeText(text);
  const std::optional<ZonedTime> want = reference(std::string(text));
  FUZZ_CHECK(t == want.value_or(ZonedTime{}),
             show(text) + " read as " + describe(t) + ", the reference reads " +
                 (want ? describe(*want) : std::string("no time")));
  FUZZ_CHECK(t.nanos >= 0 && t.nanos < 1'000'000'000, show(text) + " read as " + describe(t));
  checkRfc3339(t, text);
  if (t == ZonedTime{}) return 0;
  const std::string stored = velto::base::formatStoreTime(t);
  const ZonedTime again = velto::base::parseStoredTimeText(stored);
  FUZZ_CHECK(again == t, show(text) + " read as " + describe(t) + ", stored as " + show(stored) +
                             ", read again as " + describe(again));
  return 0;
}
