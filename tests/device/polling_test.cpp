#include <gtest/gtest.h>

#include "base/clock.h"
#include "device/polling.h"
#include "support/app_server.h"
#include "support/log_capture.h"
#include "support/scoped_tz.h"

namespace velto::device {
namespace {

using testing::AppServer;
using testing::LogCapture;
using testing::ScopedTz;

// Times are written in the current local zone, so a caller must have the same ScopedTz in force as
// during the request.
std::string command(int id, int64_t from, int64_t to) {
  return "C:" + std::to_string(id) + ":DATA QUERY ATTLOG StartTime=" +
         base::getTimestampInTerminalFormat(from) +
         "\tEndTime=" + base::getTimestampInTerminalFormat(to);
}

// The poll's "now" is read inside the request; accept either side of a second boundary.
bool isCommand(const std::string& body, int id, int64_t from, int64_t before, int64_t after) {
  // Just the end time may vary within the bracket; the id and start time must match exactly.
  for (int64_t now = before; now <= after; ++now) {
    if (body == command(id, from, now)) return true;
  }
  return false;
}

TEST(Polling, FirstContactAsksForEverythingAndRemembersNow) {
  ScopedTz tz(testing::kUtc);
  AppServer app;
  LogCapture log;
  const int64_t before = base::nowUnix();
  const auto reply = app.send("GET", "/iclock/getrequest?SN=T1");
  const int64_t after = base::nowUnix();

  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "text/plain");
  // A terminal without a stored row is queried from Unix time 0, which prints as 1970-01-01 in
  // UTC.
  EXPECT_TRUE(isCommand(reply.body, 1, 0, before, after)) << reply.body;
  EXPECT_EQ(reply.body.rfind("C:1:DATA QUERY ATTLOG StartTime=1970-01-01 00:00:00\tEndTime=", 0),
            0u);
  const auto rows = app.query("SELECT serial_number, last_sync_timestamp FROM last_syncs");
  ASSERT_EQ(rows.size(), 1u);
  // Skips "T1" and the one separator character between the columns.
  const int64_t stored = std::stoll(rows[0].substr(3));
  EXPECT_TRUE(stored >= before && stored <= after);

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Reporting server time as: " + reply.header("Date").value_or("?") + "\n");
  EXPECT_EQ(lines[1], "[T1] This is the first time this device synced. Asking for all records\n");
}

TEST(Polling, AsksAgainOnlyFrom120SecondsOn) {
  ScopedTz tz(testing::kUtcPlus2);
  AppServer app;
  // Seed both terminals with a sync time relative to now; allow for a second passing.
  const int64_t now = base::nowUnix();
  // At 118 the poll may come a full second late and still see 119, below the limit. A seed of 119
  // could reach 120 and fail at random.
  app.exec("INSERT INTO last_syncs VALUES ('EARLY', " + std::to_string(now - 118) + ")");
  app.exec("INSERT INTO last_syncs VALUES ('DUE', " + std::to_string(now - 120) + ")");
  // A sync time in the future gives a negative age, which also counts as not yet due.
  app.exec("INSERT INTO last_syncs VALUES ('FUTURE', " + std::to_string(now + 3600) + ")");

  LogCapture log;
  EXPECT_EQ(app.send("GET", "/iclock/getrequest?SN=EARLY").body, "OK");
  EXPECT_EQ(app.send("POST", "/iclock/getrequest?SN=FUTURE", "ignored body").body, "OK");
  EXPECT_EQ(log.lines().size(), 2u);  // only the server time lines

  const auto due = app.send("DELETE", "/iclock/getrequest?SN=DUE");
  // The query begins at the previous sync time, so no gap opens between two queries.
  EXPECT_TRUE(isCommand(due.body, 1, now - 120, now, base::nowUnix())) << due.body;
  EXPECT_EQ(log.lines().back(), "[DUE] Asking for new records since " +
                                    base::getTimestampInTerminalFormat(now - 120) + "\n");
  const auto stored = app.query("SELECT last_sync_timestamp FROM last_syncs WHERE serial_number='DUE'");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_GE(std::stoll(stored[0]), now);
  // Just synced: the next poll has nothing to ask.
  EXPECT_EQ(app.send("GET", "/iclock/getrequest?SN=DUE").body, "OK");
}

TEST(Polling, IdsAreSharedByAllTerminalsAndHeadPollsAdvanceState) {
  AppServer app;
  LogCapture log;
  EXPECT_EQ(app.send("GET", "/iclock/getrequest?SN=A").body.substr(0, 4), "C:1:");
  // HEAD runs the whole handler and drops just the body: a row is stored for B and id 2 is used
  // up, which is why the next command has id 3.
  const auto head = app.send("HEAD", "/iclock/getrequest?SN=B");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(app.query("SELECT count(*) FROM last_syncs WHERE serial_number='B'"),
            std::vector<std::string>{"1"});
  // The first SN counts, so this poll belongs to C. A was synced a moment ago and gets "OK" below.
  EXPECT_EQ(app.send("GET", "/iclock/getrequest?SN=C&SN=A").body.substr(0, 4), "C:3:");
  EXPECT_EQ(app.send("GET", "/iclock/getrequest?SN=A").body, "OK");
}

TEST(Polling, TwoRowsForOneSerialFirstDecidesAndBothAreUpdated) {
  AppServer app;
  LogCapture log;
  const int64_t now = base::nowUnix();
  // The older row comes first and makes the poll due; the second one alone would give "OK". The
  // update matches by serial number, so both rows end up with the same time.
  app.exec("INSERT INTO last_syncs VALUES ('X', " + std::to_string(now - 500) + ")");
  app.exec("INSERT INTO last_syncs VALUES ('X', " + std::to_string(now) + ")");
  const auto reply = app.send("GET", "/iclock/getrequest?SN=X");
  EXPECT_TRUE(isCommand(reply.body, 1, now - 500, now, base::nowUnix())) << reply.body;
  const auto rows = app.query("SELECT last_sync_timestamp FROM last_syncs WHERE serial_number='X'");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], rows[1]);
}

// A write that fails leaves the answer as it was: the command goes out, the console shows the
// failed statement, and the next poll finds the old time and asks over the same window again.
TEST(Polling, AFailedWriteIsAnsweredAllTheSameAndTheNextPollAsksAgain) {
  AppServer app;
  const int64_t now = base::nowUnix();
  app.exec("INSERT INTO last_syncs VALUES ('DUE', " + std::to_string(now - 500) + ")");
  app.exec("CREATE TRIGGER refuse BEFORE UPDATE ON last_syncs BEGIN "
           "SELECT RAISE(ABORT, 'refused by another program'); END");
  LogCapture log;
  const auto first = app.send("GET", "/iclock/getrequest?SN=DUE");
  EXPECT_TRUE(isCommand(first.body, 1, now - 500, now, base::nowUnix())) << first.body;
  const auto console = log.consoleMessages();
  ASSERT_EQ(console.size(), 1u);
  EXPECT_NE(console[0].find("refused by another program"), std::string::npos) << console[0];
  EXPECT_EQ(app.query("SELECT last_sync_timestamp FROM last_syncs"),
            std::vector<std::string>{std::to_string(now - 500)});
  const auto again = app.send("GET", "/iclock/getrequest?SN=DUE");
  EXPECT_TRUE(isCommand(again.body, 2, now - 500, now, base::nowUnix())) << again.body;
}

TEST(Polling, BlankSerialNumberIsRejectedWithTheHeaders) {
  AppServer app;
  LogCapture log;
  const auto reply = app.send("GET", "/iclock/getrequest?sn=lower");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "error");
  EXPECT_EQ(reply.header("Content-Type"), "text/plain");
  EXPECT_TRUE(reply.header("Date").has_value());
  // The server time is logged before the serial number is checked, hence two lines.
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[1], "rejecting request because device serial number is blank\n");
  // A rejected poll must not leave a row for the blank serial number.
  EXPECT_TRUE(app.query("SELECT * FROM last_syncs").empty());
}

TEST(Polling, CommandIdWrapsAtTheSigned32BitLimit) {
  // The counter is raised before use and keeps its value between calls: INT32_MAX - 1 gives
  // INT32_MAX, then INT32_MIN. Arithmetic on a signed atomic wraps by definition, where a plain
  // int would overflow with undefined behaviour.
  std::atomic<int32_t> lastRequestId{INT32_MAX - 1};
  EXPECT_EQ(getQueryCommand(lastRequestId, 0, 0).substr(0, 13), "C:2147483647:");
  EXPECT_EQ(getQueryCommand(lastRequestId, 0, 0).substr(0, 14), "C:-2147483648:");
  EXPECT_EQ(getQueryCommand(lastRequestId, 0, 0).substr(0, 14), "C:-2147483647:");
}

TEST(DeviceCommand, AnyRequestIsAcknowledged) {
  AppServer app;
  LogCapture log;
  // No serial number is given, and none is needed here. The reply type carries a charset, unlike
  // that of a poll, and nothing is logged.
  const auto reply = app.send("POST", "/iclock/devicecmd", "ID=1&Return=0&CMD=DATA");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "OK");
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(reply.header("Date").has_value());
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace velto::device
