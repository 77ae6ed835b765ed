// The records download reader and the comparison of stored and made punches.
#include "verify.h"

#include <cstdio>
#include <map>
#include <utility>

#include "base/clock.h"
#include "query_text.h"

namespace velto::sim {
namespace {

// Reads back what the server stored and weighs it against what the terminals made. verifyAll()
// asks for one terminal's records at a time, parseRecordsBody() turns the reply into StoredPunch
// values with the help of JsonCursor and parseObject(), and compareTerminal() adds the outcome to
// one shared VerifyResult. A parse failure travels up as an empty optional, so a damaged reply
// counts as a failed query and not as missing punches.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A cursor over the JSON text of a records download. Accepts only what that body holds:
// strings, integers, null, and one array of flat objects.
class JsonCursor {
 public:
  // Keeps only a view, so the body must outlive the cursor.
  explicit JsonCursor(std::string_view s) : s_(s) {}

  // Moves on only when the character matches, so callers can use it both to demand a character and
  // to test for an optional one.
  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool atEnd() const { return pos_ == s_.size(); }

  std::optional<std::string> string() {
    if (!eat('"')) return std::nullopt;
    std::string out;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) return std::nullopt;
      const char e = s_[pos_++];
      switch (e) {
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          unsigned code = 0;
          // Both counters advance together, so exactly four digits are used: "0041" builds 0, 0,
          // 4, 65 and gives "A". A body that ends early yields digit -1 and is refused.
          for (int i = 0; i < 4; ++i, ++pos_) {
            const int digit = pos_ < s_.size() ? hexDigit(s_[pos_]) : -1;
            if (digit < 0) return std::nullopt;
            code = code * 16 + static_cast<unsigned>(digit);
          }
          if (code < 0x80) {
            out.push_back(static_cast<char>(code));
          } else {
            out += "\xef\xbf\xbd";  // not needed to match punches: serials and employees are ASCII
          }
          break;
        }
        default:
          out.push_back(e);  // \" \\ \/
      }
    }
    // The text ended before the closing quote, as in a download that was cut short.
    return std::nullopt;
  }

  // An integer, null (as nothing in `number` but true), or a string (skipped).
  bool value(std::optional<int64_t>& number) {
    // Cleared first, so that null and skipped strings leave no number from an earlier call; the
    // caller tells them from a failure by the return value.
    number.reset();
    if (s_.substr(pos_, 4) == "null") {
      pos_ += 4;
      return true;
    }
    if (pos_ < s_.size() && s_[pos_] == '"') return string().has_value();
    const size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    // The loop above only finds where the digits end; parseDecimalInt64 decides whether they form
    // a number, and its empty result refuses the value.
    number = base::parseDecimalInt64(s_.substr(start, pos_ - start));
    return number.has_value();
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// Needs RecordUnixTime and refuses an object without it. Keys may come in any order, and a
// repeated key overwrites the earlier value.
std::optional<StoredPunch> parseObject(JsonCursor& c) {
  if (!c.eat('{')) return std::nullopt;
  StoredPunch p;
  bool haveTime = false;
  if (c.eat('}')) return std::nullopt;
  do {
    const auto key = c.string();
    if (!key || !c.eat(':')) return std::nullopt;
    if (*key == "SerialNumber" || *key == "RecordEmployeeNumber") {
      auto v = c.string();
      if (!v) return std::nullopt;
      (*key == "SerialNumber" ? p.serial : p.employee) = std::move(*v);
      // In a do-while loop `continue` jumps to the condition, so the comma after this field is
      // still consumed.
      continue;
    }
    std::optional<int64_t> number;
    // Other keys are read and dropped, so further flat fields do no harm, while a nested object or
    // array fails the parse.
    if (!c.value(number)) return std::nullopt;
    if (*key == "RecordUnixTime") {
      if (!number) return std::nullopt;
      p.unix = *number;
      haveTime = true;
    }
  } while (c.eat(','));
  if (!c.eat('}') || !haveTime) return std::nullopt;
  return p;
}

}  // namespace

// An empty array gives an empty vector, which means "no records" and differs from the empty
// optional for an unreadable body.
std::optional<std::vector<StoredPunch>> parseRecordsBody(std::string_view body) {
  JsonCursor c(body);
  std::vector<StoredPunch> out;
  if (!c.eat('[')) return std::nullopt;
  if (!c.eat(']')) {
    do {
      auto p = parseObject(c);
      if (!p) return std::nullopt;
      out.push_back(std::move(*p));
    } while (c.eat(','));
    if (!c.eat(']')) return std::nullopt;
  }
  // The result is ignored because the line feed may be absent; atEnd() then refuses anything that
  // follows.
  c.eat('\n');
  if (!c.atEnd()) return std::nullopt;
  return out;
}

void compareTerminal(const TerminalPunches& made, const std::vector<StoredPunch>& stored,
                     VerifyResult& result) {
  // Counts stored copies by employee text and second. Employees are compared as text, so a stored
  // "007" does not match employee 7.
  std::map<std::pair<std::string, int64_t>, int64_t> copies;
  for (const auto& s : stored) {
    if (s.serial == made.serial) {
      ++copies[{s.employee, s.unix}];
    } else {
      ++result.unexpected;
    }
  }
  ++result.terminals;
  for (const auto& p : made.punches) {
    auto it = copies.find({std::to_string(p.employee), p.unix});
    const int64_t n = it == copies.end() ? 0 : it->second;
    // Three stored copies of one punch add 2 here, whether or not it was acknowledged.
    if (n > 1) result.doubled += n - 1;
    // A punch without acknowledgement may be stored or not, since the reply can be lost after the
    // server saved it; neither case counts as found or missing.
    if (p.acked) {
      ++result.expected;
      (n > 0 ? result.found : result.missing) += 1;
    }
    if (it != copies.end()) copies.erase(it);  // a punch made twice is counted once
  }
  // Matched entries were erased above, so what remains are records under this serial that the
  // terminal never made.
  for (const auto& [key, n] : copies) result.unexpected += n;
}

// Unexpected records appear in the line but do not change the result, because ok() looks only at
// missing, doubled and failed queries.
std::string VerifyResult::report() const {
  char line[320];
  std::snprintf(line, sizeof line,
                "verify: terminals=%lld expected=%lld found=%lld missing=%lld doubled=%lld "
                "unexpected=%lld failed-queries=%lld result=%s\n",
                static_cast<long long>(terminals), static_cast<long long>(expected),
                static_cast<long long>(found), static_cast<long long>(missing),
                static_cast<long long>(doubled), static_cast<long long>(unexpected),
                static_cast<long long>(failedQueries), ok() ? "OK" : "FAILED");
  return line;
}

// Tries per terminal's /records query when the exchange itself fails.
constexpr int kQueryTries = 3;

// The arguments are references held across every request, so they must outlive the coroutine.
boost::asio::awaitable<VerifyResult> verifyAll(HttpConnection& conn,
                                               const std::vector<TerminalPunches>& terminals,
                                               Stats& stats) {
  VerifyResult result;
  for (const auto& t : terminals) {
    std::string target = "/records?sn=" + encodeQueryValue(t.serial);
    target += "&from=0&to=9223372036854775807";  // everything, so that strays show up
    std::optional<std::vector<StoredPunch>> stored;
    Reply r;
    ErrorKind e = ErrorKind::kNone;
    // A failed network exchange is tried again; a reply that cannot be read is final.
    for (int attempt = 0; attempt < kQueryTries; ++attempt) {
      r = co_await conn.request(boost::beast::http::verb::get, target);
      if (r.error == ErrorKind::kNone && r.status == 200) stored = parseRecordsBody(r.body);
      e = r.error != ErrorKind::kNone ? r.error
          : r.status != 200           ? ErrorKind::kStatus
          : stored                    ? ErrorKind::kNone
                                      : ErrorKind::kReply;
      // Each attempt is recorded, so one terminal can add up to three requests to the records
      // route.
      stats.record(Route::kRecords, e, r.micros);
      // Connection errors and statuses other than 200 fall through to the next attempt, which
      // follows without a pause.
      if (e == ErrorKind::kNone || e == ErrorKind::kReply) break;
    }
    if (!stored) {
      ++result.failedQueries;
      std::fprintf(stderr, "velto-sim: records of %s could not be read (%s, status %u)\n",
                   t.serial.c_str(), errorName(e), r.status);
      // Skips the comparison, so this terminal's punches do not all show up as missing, and it is
      // left out of result.terminals.
      continue;
    }
    compareTerminal(t, *stored, result);
  }
  co_return result;
}

}  // namespace velto::sim
