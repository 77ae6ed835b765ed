// JSON output of the records download. Strings are copied in runs of bytes that need no
// escape; only the rest goes through the escape and UTF-8 checks.
#include "api/json_writer.h"

#include <array>
#include <charconv>

#include "base/format.h"

namespace velto::api {
namespace {

// Printable ASCII that is written unchanged (DEL included); everything else needs a look.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c <= 0x7f; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  const char esc[6] = {'\\',
                       'u',
                       kHex[(code >> 12) & 0xf],
                       kHex[(code >> 8) & 0xf],
                       kHex[(code >> 4) & 0xf],
                       kHex[code & 0xf]};
  out.append(esc, sizeof esc);
}

bool inRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Length of the valid UTF-8 sequence starting at s[i] (lead byte >= 0x80), or 0 when the
// byte does not start one: no overlongs, no surrogates, nothing above U+10FFFF.
size_t validSequenceLength(std::string_view s, size_t i) {
  const auto at = [&](size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  const unsigned char b0 = at(0);
  if (inRange(b0, 0xc2, 0xdf)) return inRange(at(1), 0x80, 0xbf) ? 2 : 0;
  if (inRange(b0, 0xe0, 0xef)) {
    const unsigned char lo = b0 == 0xe0 ? 0xa0 : 0x80;
    const unsigned char hi = b0 == 0xed ? 0x9f : 0xbf;
    return inRange(at(1), lo, hi) && inRange(at(2), 0x80, 0xbf) ? 3 : 0;
  }
  if (inRange(b0, 0xf0, 0xf4)) {
    const unsigned char lo = b0 == 0xf0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xf4 ? 0x8f : 0xbf;
    return inRange(at(1), lo, hi) && inRange(at(2), 0x80, 0xbf) && inRange(at(3), 0x80, 0xbf) ? 4
                                                                                              : 0;
  }
  return 0;
}

// Keys are fixed by the reply format, do not change.
constexpr std::string_view kKeyID = "{\"ID\":";
constexpr std::string_view kKeyCreatedAt = ",\"CreatedAt\":";
constexpr std::string_view kKeyUpdatedAt = ",\"UpdatedAt\":";
constexpr std::string_view kKeyDeletedAt = ",\"DeletedAt\":";
constexpr std::string_view kKeySerialNumber = ",\"SerialNumber\":";
constexpr std::string_view kKeyEmployeeNumber = ",\"RecordEmployeeNumber\":";
constexpr std::string_view kKeyRecordDate = ",\"RecordDate\":";
constexpr std::string_view kKeyRecordTime = ",\"RecordTime\":";
constexpr std::string_view kKeyRecordUnixTime = ",\"RecordUnixTime\":";

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && kPlain[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;

    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:  // other controls, < > &
          appendUnicodeEscape(out, c);
          break;
      }
      ++i;
      continue;
    }
    const size_t n = validSequenceLength(s, i);
    if (n == 0) {
      appendUnicodeEscape(out, 0xfffd);  // one byte at a time
      ++i;
    } else if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      // U+2028 and U+2029 end lines in some script parsers.
      appendUnicodeEscape(out, 0x2000u + (static_cast<unsigned char>(s[i + 2]) - 0x80u));
      i += 3;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  out.push_back('"');
}

void appendJsonInt(std::string& out, int64_t v) { base::appendInt(out, v); }

void appendJsonUint(std::string& out, uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void appendJsonTime(std::string& out, const base::ZonedTime& t) {
  // The RFC 3339 text holds digits, "-", ":", ".", "+", "T" and "Z" only: nothing to escape.
  out.push_back('"');
  base::appendRfc3339(out, t);
  out.push_back('"');
}

void appendRecordJson(std::string& out, const store::Record& r) {
  out.append(kKeyID);
  appendJsonUint(out, r.ID);
  out.append(kKeyCreatedAt);
  const size_t createdAt = out.size();
  appendJsonTime(out, r.CreatedAt);
  const size_t createdAtLength = out.size() - createdAt;
  out.append(kKeyUpdatedAt);
  if (r.UpdatedAt == r.CreatedAt) {  // the usual case: stored records are never changed
    out.append(out, createdAt, createdAtLength);
  } else {
    appendJsonTime(out, r.UpdatedAt);
  }
  out.append(kKeyDeletedAt);
  if (r.DeletedAt) {
    appendJsonTime(out, *r.DeletedAt);
  } else {
    out.append("null");
  }
  out.append(kKeySerialNumber);
  appendJsonString(out, r.SerialNumber);
  out.append(kKeyEmployeeNumber);
  appendJsonString(out, r.RecordEmployeeNumber);
  out.append(kKeyRecordDate);
  appendJsonString(out, r.RecordDate);
  out.append(kKeyRecordTime);
  appendJsonString(out, r.RecordTime);
  out.append(kKeyRecordUnixTime);
  appendJsonInt(out, r.RecordUnixTime);
  out.push_back('}');
}

void appendErrorJson(std::string& out, std::string_view message) {
  out.append("{\"message\":");  // fixed, do not change
  appendJsonString(out, message);
  out.push_back('}');
}

}  // namespace velto::api
