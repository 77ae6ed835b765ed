/*
 * Runs the /records handler against a real store without a socket and checks status, body, headers
 * and log lines. A test stores rows with insert(), or changes the database behind the store's back
 * through RawDb, then calls get() with a raw query string and inspects the captured response.
 * Parameters are checked first, then the request is logged, then the rows are read, so a rejected
 * request leaves no log line.
 */
#include "api/records_api.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "api/records_fixture.h"
#include "base/zoned_time.h"

namespace velto::api::test {
namespace {

TEST_F(RecordsApiTest, ChecksFromThenToThenSnAndAnswers400) {
  insert("A", 1);
  // The first bad parameter decides the message: "to=x&sn=" is wrong in all three but reports
  // 'from'. Names are case-sensitive, so FROM and SN count as missing.
  const struct {
    const char* query;
    const char* body;
  } kCases[] = {
      {"", kBadFrom},
      {"to=x&sn=", kBadFrom},
      {"from=&to=1&sn=A", kBadFrom},
      {"FROM=1&to=1&sn=A", kBadFrom},
      {"from=1&sn=A", kBadTo},
      {"from=1&to=x", kBadTo},
      {"from=1&to=2", kBadSn},
      {"from=1&to=2&sn=", kBadSn},
      {"from=1&to=2&SN=A", kBadSn},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    const FakeResponse res = get(c.query);
    EXPECT_EQ(res.status(), 400);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_EQ(res.headers().values("Content-Type"),
              std::vector<std::string_view>{"application/json"});
  }
  EXPECT_TRUE(log_.lines().empty()) << log_.text();
}

TEST_F(RecordsApiTest, ReadsFromAndToAsStrictDecimalIntegers) {
  // No rows are stored here, so accepted values would all give the same empty reply. The log line
  // is what shows the number that was parsed, with signs and leading zeros normalised: "0005" is
  // logged as 5.
  const struct {
    const char* text;
    const char* logged;  // nullptr: rejected
  } kCases[] = {
      {"5", "5"},
      {"+5", "5"},
      {"0005", "5"},
      {"-0", "0"},
      {"-12", "-12"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", nullptr},
      {"-9223372036854775809", nullptr},
      {"18446744073709551616", nullptr},
      {" 5", nullptr},
      {"5 ", nullptr},
      {"1.0", nullptr},
      {"1_000", nullptr},
      {"1e3", nullptr},
      {"0x10", nullptr},
      {"+", nullptr},
      {"-", nullptr},
      {"+-1", nullptr},
  };
  // Each text is tried in both positions, as both bounds must follow the same rules. The limits
  // are exactly those of int64_t, and 18446744073709551616, which is 2^64 and would wrap to 0, has
  // to be rejected as well.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // The log gathers lines over the whole test, so it is emptied for the exact comparison of two
    // lines below.
    log_.clear();
    const FakeResponse asFrom = get("sn=A&to=0&from=" + pct(c.text));
    const FakeResponse asTo = get("sn=A&from=0&to=" + pct(c.text));
    if (c.logged == nullptr) {
      EXPECT_EQ(asFrom.status(), 400);
      EXPECT_EQ(asFrom.body(), kBadFrom);
      EXPECT_EQ(asTo.status(), 400);
      EXPECT_EQ(asTo.body(), kBadTo);
      EXPECT_TRUE(log_.lines().empty());
    } else {
      EXPECT_EQ(asFrom.status(), 200);
      EXPECT_EQ(asTo.status(), 200);
      const std::string prefix = "[192.0.2.7:40312] Download request: sn=A ";
      const std::string v = c.logged;
      EXPECT_EQ(log_.lines(), (std::vector<std::string>{prefix + "from=" + v + " to=0\n",
                                                        prefix + "from=0 to=" + v + "\n"}));
    }
  }
}

TEST_F(RecordsApiTest, EmptySpanGivesAnEmptyArrayInOneSmallWrite) {
  insert("A", 100);
  // %25 decodes to a percent sign, so the serial number is "A%d". The log check below proves that
  // it is printed as plain text and not taken as a format directive.
  const FakeResponse res = get("from=101&to=200&sn=A%25d");
  EXPECT_EQ(res.status(), 200);
  EXPECT_EQ(res.body(), "[]\n");
  EXPECT_EQ(res.writes().size(), 1u);
  // The three bytes of the reply stay below the 2048 after which FakeResponse counts the header as
  // sent.
  EXPECT_FALSE(res.headerSent());
  EXPECT_EQ(res.headers().values("Content-Type"),
            std::vector<std::string_view>{"application/json"});
  EXPECT_EQ(log_.text(), "[192.0.2.7:40312] Download request: sn=A%d from=101 to=200\n");
}

TEST_F(RecordsApiTest, AddsItsContentTypeToValuesAlreadySet) {
  // One query is rejected and the other succeeds, so both paths must add to the header and not
  // replace it. The response is built by hand because get() offers no way to set a header
  // beforehand.
  for (const char* query : {"", "from=1&to=2&sn=A"}) {
    SCOPED_TRACE(query);
    FakeResponse res;
    res.header().add("Content-Type", "text/plain");
    FakeRequest req(query);
    handleGetRecordRequest(*db_, res, req);
    EXPECT_EQ(res.headers().values("Content-Type"),
              (std::vector<std::string_view>{"text/plain", "application/json"}));
  }
}

TEST_F(RecordsApiTest, BoundsAreInclusiveAndOtherSerialsNeverAppear) {
  // Rows go in out of time order, yet replies are expected in ascending time. B shares the time
  // 200 with A, and AA would show up if serial numbers were matched by prefix.
  insert("A", 300);
  insert("A", 100);
  insert("B", 200);
  insert("A", 200);
  insert("AA", 200);
  const struct {
    int64_t from, to;
    std::vector<int64_t> want;
  } kCases[] = {
      {200, 200, {200}},
      {100, 300, {100, 200, 300}},
      {101, 299, {200}},
      {300, 100, {}},
      {INT64_MIN, INT64_MAX, {100, 200, 300}},
  };
  // A span with from above to, such as 300..100, is no error: it gives status 200 and an empty
  // array.
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
    const FakeResponse res =
        get("sn=A&from=" + std::to_string(c.from) + "&to=" + std::to_string(c.to));
    EXPECT_EQ(res.status(), 200);
    EXPECT_EQ(unixTimesIn(res.body()), c.want);
    // Times alone can't tell A's row at 200 from those of B or AA, so the serial numbers are
    // counted too.
    EXPECT_EQ(countOf(res.body(), "\"SerialNumber\":\"A\""), c.want.size());
    if (c.want.empty()) {
      EXPECT_EQ(res.body(), "[]\n");
    }
  }
}

TEST_F(RecordsApiTest, WritesEachRecordByteForByteWithTheStoredOffset) {
  const struct {
    const char* tz;
    const char* offsetSuffix;
  } kCases[] = {{testing::kUtcPlus2, "+02:00"}, {testing::kUtc, "Z"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tz);
    testing::ScopedTz tz(c.tz);
    // The zone's name doubles as the serial number, which keeps the rows of the two rounds apart
    // in the one store. The returned record carries the ID and creation time that the expected
    // body is built from.
    const store::Record r = insert(c.tz, 1666789385, "007");
    std::string t;
    base::appendRfc3339(t, r.CreatedAt);
    // Makes sure the changed zone reached the stored time, as the body comparison would otherwise
    // not test the offset intended.
    ASSERT_TRUE(t.ends_with(c.offsetSuffix)) << t;
    const FakeResponse res = get("from=0&to=1666789385&sn=" + pct(c.tz));
    EXPECT_EQ(res.body(), "[{\"ID\":" + std::to_string(r.ID) + ",\"CreatedAt\":\"" + t +
                              "\",\"UpdatedAt\":\"" + t + "\",\"DeletedAt\":null," +
                              "\"SerialNumber\":\"" + c.tz +
                              "\",\"RecordEmployeeNumber\":\"007\",\"RecordDate\":\"2022-10-26\","
                              "\"RecordTime\":\"15:03:05\",\"RecordUnixTime\":1666789385}]\n");
  }
}

TEST_F(RecordsApiTest, EscapesMarkupCharactersInStoredTexts) {
  store::Record r;
  r.SerialNumber = "a<b>&c";
  r.RecordEmployeeNumber = "<&>";
  r.RecordDate = "1<2";
  r.RecordTime = "3>2&";
  r.RecordUnixTime = 5;
  // Stored directly, because insert() fixes the date and time texts that need markup here.
  ASSERT_TRUE(db_->insertRecord(r).isOk());
  const FakeResponse res = get("from=5&to=5&sn=" + pct("a<b>&c"));
  EXPECT_NE(res.body().find("\"SerialNumber\":\"a\\u003cb\\u003e\\u0026c\","
                            "\"RecordEmployeeNumber\":\"\\u003c\\u0026\\u003e\","
                            "\"RecordDate\":\"1\\u003c2\",\"RecordTime\":\"3\\u003e2\\u0026\","),
            std::string::npos)
      << res.body();
}

TEST_F(RecordsApiTest, LeavesOutSoftDeletedRows) {
  const int64_t deletedId = static_cast<int64_t>(insert("A", 2).ID);
  insert("A", 1);
  insert("A", 3);
  // The deleted row was inserted first and has the middle time, so the result 1, 3 shows that just
  // this row is gone.
  RawDb(path_).exec("UPDATE records SET deleted_at = '2022-10-26 13:03:05+00:00' WHERE id = " +
                    std::to_string(deletedId));
  const FakeResponse res = get("from=0&to=10&sn=A");
  EXPECT_EQ(unixTimesIn(res.body()), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(countOf(res.body(), "\"DeletedAt\":null,"), 2u);
}

TEST_F(RecordsApiTest, MissingTableGivesNull) {
  RawDb(path_).exec("DROP TABLE records");
  const FakeResponse res = get("from=0&to=10&sn=A");
  EXPECT_EQ(res.status(), 200);
  // A missing table is told apart from an empty result, which gives "[]", but still has status
  // 200.
  EXPECT_EQ(res.body(), "null\n");
  EXPECT_EQ(res.headers().values("Content-Type"),
            std::vector<std::string_view>{"application/json"});
}

}  // namespace
}  // namespace velto::api::test
