#include "api/json_writer.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace velto::api {
namespace {

std::string jsonString(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

// Shows bytes as hex so that failures on binary input stay readable.
std::string hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
    out.push_back(' ');
  }
  return out;
}

TEST(JsonString, EscapesExactlyTheFixedSet) {
  using namespace std::string_literals;
  const struct {
    std::string in;
    std::string want;  // without the surrounding quotes
  } kCases[] = {
      {"", ""},
      {"plain text 0123 ~", "plain text 0123 ~"},
      {"a/b's\x7f", "a/b's\x7f"},  // "/", "'" and DEL stay
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n\r\t", "\\n\\r\\t"},
      {"\0"s, "\\u0000"},
      {"\b\f\x01\x1b\x1f", "\\u0008\\u000c\\u0001\\u001b\\u001f"},
      {"<a href=\"x\">&amp;</a>", "\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e"},
      {"0042<>&", "0042\\u003c\\u003e\\u0026"},
      // Line and paragraph separators are escaped; their neighbours are not.
      {"a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(hex(c.in));
    EXPECT_EQ(jsonString(c.in), "\"" + c.want + "\"");
  }
}

TEST(JsonString, KeepsValidUtf8AndReplacesEachBadByte) {
  const struct {
    const char* in;
    const char* want;  // without the surrounding quotes
  } kCases[] = {
      // Valid, at the edges of each length and range: unchanged.
      {"\xc2\x80\xdf\xbf", "\xc2\x80\xdf\xbf"},                                  // U+0080, U+07FF
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},                  // é €
      {"\xe0\xa0\x80\xed\x9f\xbf", "\xe0\xa0\x80\xed\x9f\xbf"},                  // U+0800, U+D7FF
      {"\xee\x80\x80\xef\xbf\xbd", "\xee\x80\x80\xef\xbf\xbd"},                  // U+E000, U+FFFD
      {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},  // U+10000..
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      // Invalid: every byte that is not part of a valid sequence becomes U+FFFD.
      {"\x80", "\\ufffd"},
      {"a\xbfz", "a\\ufffdz"},
      {"\xc0\x80", "\\ufffd\\ufffd"},                        // overlong NUL
      {"\xc1\xbf", "\\ufffd\\ufffd"},                        // overlong
      {"\xe0\x9f\xbf", "\\ufffd\\ufffd\\ufffd"},             // overlong 3-byte
      {"\xf0\x8f\xbf\xbf", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // overlong 4-byte
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},             // surrogate U+D800
      {"\xed\xbf\xbf", "\\ufffd\\ufffd\\ufffd"},             // surrogate U+DFFF
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
      {"\xf5\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\xfe\xff", "\\ufffd\\ufffd"},
      // Cut short: the lead and its continuations are replaced one by one, and a valid
      // character right after is kept.
      {"\xe2\x82", "\\ufffd\\ufffd"},
      {"\xe2\x82z", "\\ufffd\\ufffdz"},
      {"\xc3\xc3\xa9", "\\ufffd\xc3\xa9"},
      {"\xf0\x9f\x98<", "\\ufffd\\ufffd\\ufffd\\u003c"},
      {"\xe2\x80\u2028", "\\ufffd\\ufffd\\u2028"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(hex(c.in));
    EXPECT_EQ(jsonString(c.in), std::string("\"") + c.want + "\"");
  }
}

TEST(JsonString, AppendsWithoutTouchingWhatIsThere) {
  std::string out = "[1,";
  appendJsonString(out, std::string(100, 'x') + "<");
  EXPECT_EQ(out, "[1,\"" + std::string(100, 'x') + "\\u003c\"");
}

TEST(JsonNumbers, AreDecimalWithoutLeadingZeros) {
  std::string out;
  for (int64_t v : {int64_t{0}, int64_t{-5}, int64_t{1666789385}, INT64_MIN, INT64_MAX}) {
    appendJsonInt(out, v);
    out.push_back(' ');
  }
  appendJsonUint(out, UINT64_MAX);
  EXPECT_EQ(out, "0 -5 1666789385 -9223372036854775808 9223372036854775807 18446744073709551615");
}

TEST(RecordJson, WritesEveryKeyInOrder) {
  store::Record r;
  r.ID = 7;
  r.CreatedAt = base::ZonedTime{1666789385, 500'000'000, 7200};
  r.UpdatedAt = r.CreatedAt;
  r.SerialNumber = "SN<1>";
  r.RecordEmployeeNumber = "007";
  r.RecordDate = "2022-10-26";
  r.RecordTime = "15:03:05";
  r.RecordUnixTime = -1;
  std::string out;
  appendRecordJson(out, r);
  EXPECT_EQ(out,
            "{\"ID\":7,\"CreatedAt\":\"2022-10-26T15:03:05.5+02:00\","
            "\"UpdatedAt\":\"2022-10-26T15:03:05.5+02:00\",\"DeletedAt\":null,"
            "\"SerialNumber\":\"SN\\u003c1\\u003e\",\"RecordEmployeeNumber\":\"007\","
            "\"RecordDate\":\"2022-10-26\",\"RecordTime\":\"15:03:05\",\"RecordUnixTime\":-1}");
}

TEST(RecordJson, WritesEmptyFieldsAndEachTimeOnItsOwn) {
  store::Record r;  // otherwise zero: the zero time, empty texts
  r.UpdatedAt = base::ZonedTime{1, 0, 3600};
  r.DeletedAt = base::ZonedTime{1666789385, 0, 0};
  std::string out;
  appendRecordJson(out, r);
  EXPECT_EQ(out,
            "{\"ID\":0,\"CreatedAt\":\"0001-01-01T00:00:00Z\","
            "\"UpdatedAt\":\"1970-01-01T01:00:01+01:00\",\"DeletedAt\":\"2022-10-26T13:03:05Z\","
            "\"SerialNumber\":\"\",\"RecordEmployeeNumber\":\"\",\"RecordDate\":\"\","
            "\"RecordTime\":\"\",\"RecordUnixTime\":0}");
}

TEST(ErrorJson, IsTheMessageObject) {
  std::string out;
  appendErrorJson(out, "Invalid 'from' timestamp format");
  EXPECT_EQ(out, "{\"message\":\"Invalid 'from' timestamp format\"}");
  out.clear();
  appendErrorJson(out, "a\"b<");
  EXPECT_EQ(out, "{\"message\":\"a\\\"b\\u003c\"}");
}

}  // namespace
}  // namespace velto::api
