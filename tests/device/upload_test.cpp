/*
 * Sends uploads to the /iclock/cdata route of a test server and checks what each leaves behind:
 * the reply the terminal gets, the lines in the log and the rows in the records table. Where a
 * test expects a Unix time it pins the time zone first, because the same date and time text gives
 * another instant in another zone. The later tests make storing fail or compete, through a held
 * lock, a trigger, a dropped table and parallel senders, and check that a punch is neither
 * acknowledged unstored nor stored twice.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <thread>

#include "base/clock.h"
#include "device/upload.h"
#include "support/app_server.h"
#include "support/log_capture.h"
#include "support/scoped_tz.h"

namespace velto::device {
namespace {

using testing::AppServer;
using testing::LogCapture;
using testing::ScopedTz;

// The serial number in this target returns as the "[ABC123]" prefix of the log lines and as the
// first column of the stored rows.
constexpr const char* kAttlog = "/iclock/cdata?SN=ABC123&table=ATTLOG";

// Gives one string per row with the columns joined by '|', in the order the rows were stored.
// `where` is pasted into the SQL as it stands, and its default of "1" matches every row,
// soft-deleted ones included.
std::vector<std::string> storedPunches(AppServer& app, const std::string& where = "1") {
  return app.query(
      "SELECT serial_number, record_employee_number, record_date, record_time, "
      "record_unix_time FROM records WHERE " + where + " ORDER BY id");
}

TEST(Upload, StoresAPunchOnceAndAcknowledgesEveryLine) {
  AppServer app;
  for (const char* tz : {testing::kUtc, testing::kUtcPlus2}) {
    SCOPED_TRACE(tz);
    ScopedTz zone(tz);
    // The server is shared by both zones, so the first zone's row must go or the comparison below
    // would find two rows.
    app.exec("DELETE FROM records");
    LogCapture log;
    const std::string line = "1\t2022-10-26 08:05:03\t0\t1";
    auto reply = app.send("POST", kAttlog, line + "\n");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "OK:1");
    EXPECT_EQ(reply.header("Content-Type"), "text/plain");
    EXPECT_EQ(reply.header("Content-Length"), "4");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[ABC123] Receiving CDATA push for ATTLOG\n",
                               "[ABC123] Inserting record: " + line + "\n",
                               "[ABC123] Received 1 records\n"}));
    // 08:05:03 is 29103 seconds into the day, and midnight UTC of that date is 1666742400, which
    // gives 1666771503. Two hours east of UTC the same clock reading comes 7200 seconds earlier.
    const int64_t unixTime = base::getUnixTime("2022-10-26", "08:05:03").value();
    EXPECT_EQ(unixTime, tz == testing::kUtc ? 1666771503 : 1666771503 - 7200);
    EXPECT_EQ(storedPunches(app), std::vector<std::string>{"ABC123|1|2022-10-26|08:05:03|" +
                                                           std::to_string(unixTime)});

    // Sent again: nothing new is stored, and the reply is the same.
    log.clear();
    reply = app.send("POST", kAttlog, line + "\n");
    EXPECT_EQ(reply.body, "OK:1");
    EXPECT_EQ(log.lines().at(1), "[ABC123] Ignoring duplicate record: " + line + "\n");
    EXPECT_EQ(storedPunches(app).size(), 1u);
  }
}

// A punch is identified by serial number, employee and computed instant, not by its text. The
// first three lines of the body all mean employee 7 at 1665043503, so they make one row, which
// keeps the spelling of the line that came first (2022-10-6 and 8:5:3). The reply still counts all
// five lines.
TEST(Upload, DuplicateRuleIsSerialEmployeeAndInstant) {
  ScopedTz tz(testing::kUtc);
  AppServer app;
  LogCapture log;
  const std::string body =
      "7\t2022-10-6 8:5:3\n"
      "7\t2022-10-06 08:05:03\t9\n"   // same instant written differently, other later field
      " 7 \t2022-10-06 08:05:03\n"    // blanks around the employee number
      "8\t2022-10-06 08:05:03\n"      // another employee
      "7\t2022-10-06 08:05:04\n";     // another second
  EXPECT_EQ(app.send("POST", kAttlog, body).body, "OK:5");
  // The same body under another serial number is no duplicate, so it adds three rows of its own.
  EXPECT_EQ(app.send("POST", "/iclock/cdata?SN=OTHER&table=ATTLOG", body).body, "OK:5");
  EXPECT_EQ(storedPunches(app, "serial_number='ABC123'"),
            (std::vector<std::string>{"ABC123|7|2022-10-6|8:5:3|1665043503",
                                      "ABC123|8|2022-10-06|08:05:03|1665043503",
                                      "ABC123|7|2022-10-06|08:05:04|1665043504"}));
  EXPECT_EQ(storedPunches(app, "serial_number='OTHER'").size(), 3u);

  // A soft-deleted punch no longer counts: the same punch is stored again.
  app.exec("UPDATE records SET deleted_at = '2022-10-27 00:00:00+00:00' WHERE id = 1");
  // Three live rows became two by the soft delete. Storing the punch again brings them back to
  // three, while a match against the deleted row would leave two.
  EXPECT_EQ(app.send("POST", kAttlog, "7\t2022-10-06 08:05:03\n").body, "OK:1");
  EXPECT_EQ(storedPunches(app, "serial_number='ABC123' AND deleted_at IS NULL").size(), 3u);
}

// The number in the reply counts lines received, not rows stored. A line of blanks counts although
// it is malformed, whereas an empty line does not: "12", "   " and one good punch give OK:3 with
// one row. In the fifth case only employee 6 is stored, as the others lack a time, a day or
// seconds, or have a tab or an extra blank where the single space belongs.
TEST(Upload, CountsEveryNonEmptyLineAndSkipsMalformedOnes) {
  ScopedTz tz(testing::kUtc);
  AppServer app;
  const struct {
    const char* body;
    const char* reply;
    size_t stored;
  } kCases[] = {
      {"", "OK:0", 0},
      {"\n\n\n", "OK:0", 0},
      {"12\n   \n1\t2022-10-26 08:05:03\n", "OK:3", 1},
      {"1\t2022-10-26\n2\t2022-10 08:05:03\n3\t2022-10-26 08:05\n4\t2022-10-26\t08:05:03\n"
       "5\t 2022-10-26 08:05:03\n6\t2022-10-26 08:05:06\n",
       "OK:6", 1},
      {"1\t2022-10-26 08:00:01\n1\t2022-10-26 08:00:02\n1\t2022-10-26 08:00:03\n"
       "1\t2022-10-26 08:00:04\n1\t2022-10-26 08:00:05\n1\t2022-10-26 08:00:06\n"
       "1\t2022-10-26 08:00:07\n1\t2022-10-26 08:00:08\n1\t2022-10-26 08:00:09\n"
       "1\t2022-10-26 08:00:10\n1\t2022-10-26 08:00:11\n1\t2022-10-26 08:00:12",
       "OK:12", 12},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    app.exec("DELETE FROM records");
    LogCapture log;
    const auto reply = app.send("POST", kAttlog, c.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.reply);
    // The last case has twelve punches and no final newline, so it also covers an unterminated
    // last line and a count of two digits, where the length becomes 5.
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(std::string(c.reply).size()));
    EXPECT_EQ(storedPunches(app).size(), c.stored);
  }

  // Malformed lines are logged in their place among the good ones, and the closing total includes
  // them. The punch used here has a date that the last case above did not store, so it is logged
  // as inserted and not as a duplicate.
  LogCapture log;
  app.send("POST", kAttlog, "12\n1\t2022-10-26\n2\t2022-10-27 10:00:00\n");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[ABC123] Receiving CDATA push for ATTLOG\n",
                             "[ABC123] Received malformed ATTLOG entry: 12\n",
                             "[ABC123] Received malformed ATTLOG entry: 1\t2022-10-26\n",
                             "[ABC123] Inserting record: 2\t2022-10-27 10:00:00\n",
                             "[ABC123] Received 3 records\n"}));
}

// With CRLF line ends the carriage return sticks to the last field of a line: the time in the
// first punch, a later unused field in the second. Both must still parse, and the stored time must
// not carry it.
TEST(Upload, CarriageReturnsAreTrimmedFromFieldsButKeptInTheLog) {
  ScopedTz tz(testing::kUtc);
  AppServer app;
  LogCapture log;
  const auto reply = app.send("POST", kAttlog, "5\t2022-10-26 08:05:03\r\n6\t2022-10-26 09:00:00\t1\r\n");
  EXPECT_EQ(reply.body, "OK:2");
  EXPECT_EQ(storedPunches(app), (std::vector<std::string>{"ABC123|5|2022-10-26|08:05:03|1666771503",
                                                          "ABC123|6|2022-10-26|09:00:00|1666774800"}));
  EXPECT_EQ(log.lines().at(1), "[ABC123] Inserting record: 5\t2022-10-26 08:05:03\r\n");
}

// The table name is compared exactly after decoding, so lower case and a trailing blank both miss,
// as does having no table at all. The reply is then a plain "OK" without a count, and its content
// type names a charset, unlike that of an ATTLOG upload.
TEST(Upload, OtherTablesAreAcknowledgedUnread) {
  AppServer app;
  for (const char* table : {"&table=attlog", "", "&table=OPERLOG", "&table=ATTLOG%20"}) {
    SCOPED_TRACE(table);
    LogCapture log;
    const auto reply =
        app.send("POST", std::string("/iclock/cdata?SN=ABC123") + table, "1\t2022-10-26 08:05:03\n");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "OK");
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
    ASSERT_EQ(log.lines().size(), 1u);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(log.lines()[0].rfind("[ABC123] Received non-ATTLOG data for table: ", 0), 0u);
  }
  EXPECT_TRUE(storedPunches(app).empty());
}

// Method names are case-sensitive, so "get" is not GET and uploads like any other method. Without
// SN the log lines have no bracketed prefix and the serial number is stored empty. Each request
// uses a different serial number, as otherwise the same punch would be dropped as a duplicate.
TEST(Upload, EveryMethodButGetAndUploadsWithoutSerialNumber) {
  ScopedTz tz(testing::kUtc);
  AppServer app;
  LogCapture log;
  EXPECT_EQ(app.send("PUT", "/iclock/cdata?table=ATTLOG", "1\t2022-10-26 08:05:03\n").body, "OK:1");
  EXPECT_EQ(log.lines().front(), "Receiving CDATA push for ATTLOG\n");
  EXPECT_EQ(app.send("get", "/iclock/cdata?SN=L&table=ATTLOG", "1\t2022-10-26 08:05:03\n").body,
            "OK:1");
  // A HEAD reply has no body, so only the row checked below shows that the punch was stored.
  const auto head = app.send("HEAD", "/iclock/cdata?SN=H&table=ATTLOG", "1\t2022-10-26 08:05:03\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(storedPunches(app), (std::vector<std::string>{"|1|2022-10-26|08:05:03|1666771503",
                                                          "L|1|2022-10-26|08:05:03|1666771503",
                                                          "H|1|2022-10-26|08:05:03|1666771503"}));
}

// A punch is acknowledged only once it is stored: while another program holds the write lock
// beyond the busy timeout the upload is refused, and the terminal's retry stores it once.
TEST(Upload, RefusesWhatItCouldNotStoreAndTheRetryStoresItOnce) {
  ScopedTz tz(testing::kUtc);
  AppServer app;
  LogCapture log;
  const std::string body = "1\t2022-10-26 08:05:03\n2\t2022-10-26 08:05:04\n";

  sqlite3* locker = nullptr;
  ASSERT_EQ(sqlite3_open(app.dbPath().c_str(), &locker), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, without writing anything. The send that follows
  // returns only after the server has given up waiting for it.
  ASSERT_EQ(sqlite3_exec(locker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto refused = app.send("POST", kAttlog, body);
  // The lock must be released before the retry below, which would otherwise be refused as well.
  sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(locker);

  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "error");
  EXPECT_TRUE(storedPunches(app).empty());
  EXPECT_NE(log.text().find("[ABC123] Could not store the 2 records of this upload"),
            std::string::npos)
      << log.text();
  // Insertions are logged only once they are committed, so a refused upload must not claim any.
  EXPECT_EQ(log.text().find("Inserting record"), std::string::npos);

  EXPECT_EQ(app.send("POST", kAttlog, body).body, "OK:2");
  // A third upload finds both punches stored and still answers OK:2, because duplicates are
  // acknowledged too.
  EXPECT_EQ(app.send("POST", kAttlog, body).body, "OK:2");
  EXPECT_EQ(storedPunches(app).size(), 2u);
}

TEST(Upload, LongUploadIsStoredInSlicesAndAFailedSliceFailsTheRestOnly) {
  ScopedTz tz(testing::kUtc);
  AppServer app;
  // Punches 0..2499 of employee "e<i>"; the store refuses employee "e1500", in the second slice.
  std::string body;
  // Minutes run from 10 to 51 and seconds from 10 to 59, so both always have two digits. Punch 55
  // gets 08:10:15 (55 % 50 is 5), the same time as punch 5, but the employee keeps them apart.
  for (int i = 0; i < 2500; ++i) {
    body += "e" + std::to_string(i) + "\t2022-10-26 08:" + std::to_string(10 + i / 60) + ":" +
            std::to_string(10 + i % 60 % 50) + "\n";
  }
  // The abort hits one insert in the middle of a slice: e1000 to e1499 come before it in that
  // slice and must be undone with it.
  app.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON records WHEN NEW.record_employee_number = 'e1500'"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  {
    LogCapture log;
    const auto refused = app.send("POST", kAttlog, body);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "error");
    // The first slice is committed and logged as such; nothing of the failed one or after it.
    EXPECT_EQ(storedPunches(app).size(), kPunchesPerSlice);
    EXPECT_NE(log.text().find("Inserting record: e999\t"), std::string::npos);
    EXPECT_EQ(log.text().find("Inserting record: e1000\t"), std::string::npos);
  }
  app.exec("DROP TRIGGER refuse");
  LogCapture log;
  // The full retry meets the first slice as duplicates and stores the remaining 1500 punches, yet
  // acknowledges all 2500.
  EXPECT_EQ(app.send("POST", kAttlog, body).body, "OK:2500");
  EXPECT_NE(log.text().find("Ignoring duplicate record: e999\t"), std::string::npos);
  EXPECT_NE(log.text().find("Inserting record: e2499\t"), std::string::npos);
  EXPECT_EQ(storedPunches(app).size(), 2500u);
  EXPECT_EQ(app.query("SELECT COUNT(DISTINCT record_employee_number) FROM records"),
            std::vector<std::string>{"2500"});
}

TEST(Upload, MissingTableIsAnErrorNotAnAcknowledgement) {
  AppServer app;
  LogCapture log;
  app.exec("DROP TABLE records");
  const auto reply = app.send("POST", kAttlog, "1\t2022-10-26 08:05:03\n");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, "error");
}

TEST(Upload, ConcurrentUploadsOfTheSamePunchesStoreEachOnce) {
  ScopedTz tz(testing::kUtc);
  AppServer app;
  LogCapture log;
  std::string body;
  std::set<std::string> distinct;  // employee and instant of each punch
  // Two punches could be equal only if their numbers differed by a multiple of both 7 and 40, that
  // is by 280, so these 200 are all distinct. The set keeps the expected count right if the
  // formula changes.
  for (int i = 0; i < 200; ++i) {
    const std::string punch = std::to_string(i % 7) + "\t2022-10-26 08:" +
                              std::to_string(10 + i / 60) + ":" + std::to_string(10 + i % 40);
    distinct.insert(punch);
    body += punch + "\n";
  }
  std::vector<std::thread> uploaders;
  std::vector<std::string> replies(6);
  for (size_t t = 0; t < replies.size(); ++t) {
    // `t` is captured by value because the loop goes on changing it. Each thread writes only its
    // own element of `replies`, which is sized beforehand, so no lock is needed.
    uploaders.emplace_back([&, t] { replies[t] = app.send("POST", kAttlog, body).body; });
  }
  for (auto& u : uploaders) u.join();
  for (const auto& r : replies) EXPECT_EQ(r, "OK:200");
  // Every distinct punch stored, and each once.
  EXPECT_EQ(app.query("SELECT count(*), count(DISTINCT record_employee_number || '/' ||"
                      " record_unix_time) FROM records"),
            std::vector<std::string>{std::to_string(distinct.size()) + "|" +
                                     std::to_string(distinct.size())});
  EXPECT_EQ(log.text().find("Could not store"), std::string::npos);
}

}  // namespace
}  // namespace velto::device
