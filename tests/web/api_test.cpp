// The API's listings against a store velto writes, with the figures in memory following it.
#include "web_fixture.h"

namespace velto::web::testing {
namespace {

class ApiTest : public WebFixture {};

TEST_F(ApiTest, AnswersUnavailableUntilTheFiguresHoldTheStore) {
  const auto reply = get("/api/v1/terminals");
  EXPECT_EQ(reply.status, 503);
  EXPECT_NE(reply.body.find("\"message\":"), std::string::npos);
  follow();
  EXPECT_EQ(get("/api/v1/terminals").status, 200);
}

TEST_F(ApiTest, PagingIsStableWhileVeltoStoresPunchesBeforeAndAfterTheCursor) {
  upload("A", "1\t2027-01-03 08:00:00\n2\t2027-01-03 08:00:00\n3\t2027-01-03 09:00:00\n");
  upload("B", "4\t2027-01-03 07:00:00\n5\t2027-01-03 10:00:00\n6\t2027-01-03 11:00:00\n");
  follow();
  std::vector<int64_t> times, ids;
  std::string cursor;
  for (int page = 0; page < 20; ++page) {
    const auto reply = get("/api/v1/punches?limit=2" + (cursor.empty() ? "" : "&cursor=" + cursor));
    ASSERT_EQ(reply.status, 200) << reply.body;
    for (int64_t t : WebFixture::ints(reply.body, "time")) times.push_back(t);
    for (int64_t id : WebFixture::ints(reply.body, "id")) ids.push_back(id);
    if (reply.body.find("\"next_cursor\":null") != std::string::npos) break;
    cursor = text(reply.body, "next_cursor");
    ASSERT_FALSE(cursor.empty());
    if (page == 0) {
      // Between two pages velto stores one punch before the cursor and one after it.
      upload("C", "7\t2027-01-03 06:00:00\n8\t2027-01-03 12:00:00\n");
      follow();
    }
  }
  // (time, id) strictly ascending: nothing twice; every punch there at the start given; the
  // one stored behind the cursor is not, the one ahead of it is.
  ASSERT_EQ(times.size(), ids.size());
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_TRUE(times[i - 1] < times[i] || (times[i - 1] == times[i] && ids[i - 1] < ids[i])) << i;
  }
  EXPECT_EQ(times.size(), 7u);
  EXPECT_EQ(times.back(), kNow);  // 12:00, stored after the first page
  EXPECT_EQ(std::count(times.begin(), times.end(), kNow - 6 * 3600), 0);  // 06:00, behind it
}

TEST_F(ApiTest, FiltersBySpanSerialAndEmployee) {
  upload("A", "1\t2027-01-03 08:00:00\n2\t2027-01-03 09:00:00\n");
  upload("B", "1\t2027-01-03 10:00:00\n3\t2027-01-03 11:00:00\n");
  follow();
  const int64_t eight = kNow - 4 * 3600;
  struct Case {
    std::string query;
    std::vector<int64_t> times;
  } cases[] = {
      {"sn=B", {eight + 2 * 3600, eight + 3 * 3600}},
      {"sn=A,B&employee=1", {eight, eight + 2 * 3600}},
      {"sn=A&sn=B&employee=3", {eight + 3 * 3600}},
      {"from=" + std::to_string(eight + 3600) + "&to=" + std::to_string(eight + 3 * 3600),
       {eight + 3600, eight + 2 * 3600}},
      {"sn=nobody", {}},
      {"employee=1&employee=9", {eight, eight + 2 * 3600}},
  };
  for (const auto& c : cases) {
    const auto reply = get("/api/v1/punches?" + c.query);
    ASSERT_EQ(reply.status, 200) << c.query;
    EXPECT_EQ(WebFixture::ints(reply.body, "time"), c.times) << c.query;
  }
  // The terminal's own texts come back as stored.
  const auto reply = get("/api/v1/punches?sn=A&limit=1");
  EXPECT_EQ(text(reply.body, "date"), "2027-01-03");
  EXPECT_EQ(text(reply.body, "clock"), "08:00:00");
}

TEST_F(ApiTest, TerminalsCountTodayAndSevenDaysAndFlagSilentOnes) {
  upload("A", "1\t2027-01-03 08:00:00\n2\t2027-01-02 08:00:00\n3\t2026-12-27 08:00:00\n4\t2026-12-28 08:00:00\n");
  upload("B", "1\t2027-01-03 09:00:00\n");
  app_.exec("DELETE FROM last_syncs");
  app_.exec("INSERT INTO last_syncs VALUES ('A', " + std::to_string(kNow - 60) + "), ('B', " +
            std::to_string(kNow - 601) + "), ('Q', " + std::to_string(kNow) + ")");
  follow();
  const auto reply = get("/api/v1/terminals");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(WebFixture::ints(reply.body, "now"), std::vector<int64_t>{kNow});
  EXPECT_EQ(WebFixture::ints(reply.body, "punches_today"), (std::vector<int64_t>{1, 1, 0}));
  EXPECT_EQ(WebFixture::ints(reply.body, "punches_7d"), (std::vector<int64_t>{3, 1, 0}));
  EXPECT_EQ(WebFixture::ints(reply.body, "silent_since"), std::vector<int64_t>{kNow - 601});
  EXPECT_NE(reply.body.find("{\"serial_number\":\"Q\",\"last_sync\":" + std::to_string(kNow) +
                            ",\"last_punch\":null"),
            std::string::npos)
      << reply.body;
}

TEST_F(ApiTest, FiguresFollowOtherProgramsChangesToOldRows) {
  upload("A", "1\t2027-01-03 08:00:00\n2\t2027-01-03 09:00:00\n3\t2027-01-03 10:00:00\n"
              "4\t2027-01-03 10:30:00\n5\t2027-01-03 10:45:00\n");
  follow();
  // A soft deletion is seen by the next round; a hard delete and an edit of an old row by the
  // sweep, within one pass over the table (sweepRows 4: two rounds for five rowids).
  app_.exec("UPDATE records SET deleted_at = '2027-01-03 11:00:00+00:00' WHERE id = 5");
  app_.exec("DELETE FROM records WHERE id = 1");
  app_.exec("UPDATE records SET record_unix_time = record_unix_time - 86400, serial_number = 'Z' WHERE id = 2");
  follow();
  follow();
  const auto terminals = get("/api/v1/terminals");
  EXPECT_EQ(WebFixture::ints(terminals.body, "punches_today"), (std::vector<int64_t>{2, 0}));
  EXPECT_EQ(WebFixture::ints(terminals.body, "last_punch"),
            (std::vector<int64_t>{kNow - 5400, kNow - 86400 - 3 * 3600}));
  const auto hourly = get("/api/v1/hourly?date=2027-01-03");
  EXPECT_EQ(text(hourly.body, "date"), "2027-01-03");
  EXPECT_NE(hourly.body.find("\"hours\":[0,0,0,0,0,0,0,0,0,0,2,0,0,0,0,0,0,0,0,0,0,0,0,0]"), std::string::npos)
      << hourly.body;
}

TEST_F(ApiTest, TheDayOfAnEmployeeAndOfATerminal) {
  upload("A", "1\t2027-01-03 08:00:00\n1\t2027-01-03 17:00:00\n2\t2027-01-03 09:00:00\n1\t2027-01-02 08:00:00\n");
  upload("B", "1\t2027-01-03 12:00:00\n");
  follow();
  const auto employee = get("/api/v1/day?date=2027-01-03&employee=1");
  ASSERT_EQ(employee.status, 200) << employee.body;
  EXPECT_EQ(WebFixture::ints(employee.body, "time"), (std::vector<int64_t>{kNow - 4 * 3600, kNow, kNow + 5 * 3600}));
  EXPECT_NE(employee.body.find("\"employees\":[{\"employee_number\":\"1\",\"first\":" +
                               std::to_string(kNow - 4 * 3600) + ",\"last\":" +
                               std::to_string(kNow + 5 * 3600) + ",\"punches\":3}]"),
            std::string::npos)
      << employee.body;
  const auto terminal = get("/api/v1/day?sn=A");  // today
  EXPECT_EQ(WebFixture::ints(terminal.body, "first"), (std::vector<int64_t>{kNow - 4 * 3600, kNow - 3 * 3600}));
  EXPECT_EQ(WebFixture::ints(terminal.body, "punches").size(), 2u);
}

TEST_F(ApiTest, CsvDownloadOfASpan) {
  upload("A", "1\t2027-01-03 08:00:00\n");
  app_.exec("INSERT INTO records (serial_number, record_employee_number, record_date, record_time, "
            "record_unix_time) VALUES ('A', 'x,\"y\"', '2027-01-03', '09:00:00', " + std::to_string(kNow - 3 * 3600) + ")");
  follow();
  const auto reply = get("/api/v1/punches.csv?sn=A&from=0&to=" + std::to_string(kNow));
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Disposition"), "attachment; filename=\"punches.csv\"");
  EXPECT_EQ(reply.body, "serial_number,employee_number,unix_time,local_time\r\n"
                        "A,1," + std::to_string(kNow - 4 * 3600) + ",2027-01-03 08:00:00\r\n"
                        "A,\"x,\"\"y\"\"\"," + std::to_string(kNow - 3 * 3600) + ",2027-01-03 09:00:00\r\n");
}

TEST_F(ApiTest, RejectsBadParametersWithAMessage) {
  follow();
  for (const char* target : {"/api/v1/punches?limit=0", "/api/v1/punches?limit=5001", "/api/v1/punches?from=x",
                             "/api/v1/punches?cursor=3", "/api/v1/hourly?date=2025-02-30",
                             "/api/v1/day?date=2027-01-03", "/api/v1/day?sn=A&employee=1",
                             "/api/v1/punches.csv?to=1e9"}) {
    const auto reply = get(target);
    EXPECT_EQ(reply.status, 400) << target;
    EXPECT_EQ(reply.body.rfind("{\"message\":\"", 0), 0u) << target << reply.body;
  }
}

TEST_F(ApiTest, HealthAndMetrics) {
  follow();
  const auto health = get("/healthz");
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(health.body, "{\"status\":\"ok\",\"store\":\"ok\",\"velto\":\"ok\"}\n");
  upload("A", "1\t2027-01-03 08:00:00\n");
  follow();
  const auto metrics = get("/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("velto_punches_stored 1\n"), std::string::npos) << metrics.body;
  EXPECT_NE(metrics.body.find("velto_web_requests_total{route=\"/healthz\",code=\"200\"} 1\n"), std::string::npos);
}

}  // namespace
}  // namespace velto::web::testing
