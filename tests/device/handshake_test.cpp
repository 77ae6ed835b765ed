/*
 * Exercises the handshake over HTTP, from the query parameters through the stored records to the
 * reply and its log lines. The handler logs the request and the server time, rejects a blank
 * serial number, and otherwise looks up the terminal's last record to choose the stamps in the
 * options document. Body sizes stand in for the full text, which is compared byte by byte in the
 * options document tests.
 */
#include <gtest/gtest.h>

#include "support/app_server.h"
#include "support/log_capture.h"
#include "support/scoped_tz.h"

namespace velto::device {
namespace {

using testing::AppServer;
using testing::LogCapture;
using testing::ScopedTz;

TEST(Handshake, AnswersTheNewLayoutAndLogsInOrder) {
  ScopedTz tz(testing::kUtc);
  AppServer app;
  LogCapture log;
  const auto reply = app.send("GET", "/iclock/cdata?SN=ABC123&pushver=2.4.1&options=all");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "text/plain");
  // This size belongs to a six-character serial number with both attendance stamps at 0.
  EXPECT_EQ(reply.header("Content-Length"), "468");
  ASSERT_EQ(reply.body.size(), 468u);
  EXPECT_EQ(reply.body.rfind("GET OPTION FROM: ABC123\nStamp=0\n", 0), 0u);

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[ABC123] CDATA Info Request (protocol v2.4.1)\n");
  // The log and the Date header must show the same second. value_or turns a missing header into an
  // ordinary mismatch.
  EXPECT_EQ(lines[1], "Reporting server time as: " + reply.header("Date").value_or("?") + "\n");
  // With no record stored, the time used is midnight 2010 in the local zone, here UTC. That is not
  // past the limit, so the stamps are 0.
  EXPECT_EQ(lines[2], "[ABC123] Using '1262304000' as last record timestamp\n");
  // The document ends in a line feed and the log line adds another.
  EXPECT_EQ(lines[3], "Responding with: " + reply.body + "\n");
}

TEST(Handshake, OldLayoutLogsItsChoiceBeforeTheResponse) {
  ScopedTz tz(testing::kUtc);
  AppServer app;
  LogCapture log;
  const auto reply = app.send("GET", "/iclock/cdata?SN=ABC123&pushver=2.0.0");
  EXPECT_EQ(reply.body.size(), 323u);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 5u);
  // The layout line comes after the record timestamp and pushes the response to index 4.
  EXPECT_EQ(lines[3], "protocol version requires old timestamp format\n");
  EXPECT_EQ(lines[4].rfind("Responding with: GET OPTION FROM: ABC123\n", 0), 0u);
}

TEST(Handshake, StampFollowsTheRecordStoredLast) {
  ScopedTz tz(testing::kUtcPlus2);
  AppServer app;
  LogCapture log;
  // record_date and record_time get the meaningless 'd' and 't', so the expected stamps can come
  // from record_unix_time alone.
  const auto insert = [&](const char* createdAt, int64_t unixTime, const char* sn = "ABC123") {
    app.exec(std::string("INSERT INTO records (created_at, updated_at, serial_number, "
                         "record_employee_number, record_date, record_time, record_unix_time) "
                         "VALUES ('") + createdAt + "', '" + createdAt + "', '" + sn +
             "', '1', 'd', 't', " + std::to_string(unixTime) + ")");
  };
  // At UTC+2, midnight comes 7200 seconds earlier than in UTC.
  const int64_t localMidnight2010 = 1262304000 - 7200;

  insert("2022-10-26 10:00:00+02:00", localMidnight2010 + 1);
  auto reply = app.send("GET", "/iclock/cdata?SN=ABC123&pushver=2.4.1");
  // One second past the limit turns two stamps from 0 into 9999, three characters longer each: 468
  // + 6 = 474.
  EXPECT_EQ(reply.body.size(), 474u);
  EXPECT_NE(reply.body.find("\nATTLOGStamp=9999\n"), std::string::npos);
  EXPECT_NE(log.text().find("[ABC123] Using '" + std::to_string(localMidnight2010 + 1) + "'"),
            std::string::npos);

  // Stored after it, a record dated exactly midnight 2010 local decides: stamp 0.
  insert("2022-10-26 11:00:00+02:00", localMidnight2010);
  reply = app.send("GET", "/iclock/cdata?SN=ABC123&pushver=2.0.0");
  // 323 bytes means stamp 0; 9999 would make it 326. The earlier record has the larger time but no
  // longer counts, so the order of storing decides, not the record time.
  EXPECT_EQ(reply.body.size(), 323u);

  // Soft-deleted records and other terminals' records do not count.
  insert("2022-10-26 12:00:00+02:00", localMidnight2010 + 100);
  // The id relies on this being the third insert into a fresh database.
  app.exec("UPDATE records SET deleted_at = '2022-10-27 00:00:00+02:00' WHERE id = 3");
  insert("2022-10-26 13:00:00+02:00", localMidnight2010 + 100, "OTHER");
  reply = app.send("GET", "/iclock/cdata?SN=ABC123&pushver=2.0.0");
  EXPECT_EQ(reply.body.size(), 323u);
}

TEST(Handshake, BlankSerialNumberIsRejected) {
  AppServer app;
  // Parameter names are case-sensitive, so "sn" leaves the serial number as blank as a missing or
  // empty "SN" does.
  for (const char* target : {"/iclock/cdata?pushver=2.4.1", "/iclock/cdata?SN=&pushver=1",
                             "/iclock/cdata?sn=ABC123"}) {
    SCOPED_TRACE(target);
    LogCapture log;
    const auto reply = app.send("GET", target);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "error");
    EXPECT_EQ(reply.header("Content-Type"), "text/plain");
    EXPECT_TRUE(reply.header("Date").has_value());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("CDATA Info Request (protocol v", 0), 0u);
    // The rejection comes third because the request and the server time are logged before the
    // serial number is checked.
    EXPECT_EQ(lines[2], "rejecting request because device serial number is blank\n");
  }
}

TEST(Handshake, FirstSerialNumberCountsAndPercentSignsStayUnchanged) {
  AppServer app;
  LogCapture log;
  // "%25d" decodes to "%d", which must pass through the document and the log without being taken
  // for a directive.
  const auto reply = app.send("GET", "/iclock/cdata?SN=A%25d&SN=B&pushver=3");
  EXPECT_EQ(reply.body.rfind("GET OPTION FROM: A%d\n", 0), 0u);
  EXPECT_EQ(log.lines().at(0), "[A%d] CDATA Info Request (protocol v3)\n");
}

}  // namespace
}  // namespace velto::device
