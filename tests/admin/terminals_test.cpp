/*
 * Checks the figures per terminal that readTerminals draws from last_syncs and records, and their
 * JSON, CSV and table forms. The fixture's constructor fills the store relative to the fixed time
 * kNow. The tests call read(), which opens the store file read-only, and compare rows that come
 * back sorted by serial number. They share those constructor rows, so a row added or moved there
 * shifts the expected numbers in several tests.
 */
#include "terminals.h"

#include <gtest/gtest.h>

#include "admin_fixture.h"
#include "store_file.h"
#include "support/scoped_tz.h"

namespace velto::admin {
namespace {

using testing::punchSql;

constexpr int64_t kNow = 1793534400;  // 2026-11-01 12:00:00 UTC, a Sunday
constexpr int64_t kDay = 86400;

class TerminalsTest : public testing::StoreTest {
 protected:
  TerminalsTest() : tz_(velto::testing::kUtc) {
    // A: two rows in last_syncs (velto reads the first), punches today, this week and older,
    // and a soft-deleted one, which does not count.
    db_.exec("INSERT INTO last_syncs VALUES ('A', " + std::to_string(kNow - 100) + ");" +
             "INSERT INTO last_syncs VALUES ('A', " + std::to_string(kNow - 50) + ");" +
             punchSql("A", "1", kNow - 3600) + punchSql("A", "2", kNow - 3600) +  // a tie
             punchSql("A", "1", kNow - 2 * kDay) + punchSql("A", "1", kNow - 30 * kDay) +
             punchSql("A", "1", kNow - 60, "2026-11-01", "11:59:00", "'2026-11-01 12:00:00+00:00'"));
    // B: synced long ago, no punches. C: punches only (another program wrote them), in the
    // future of its bad clock too. The empty serial number counts as a terminal of its own.
    db_.exec("INSERT INTO last_syncs VALUES ('B', " + std::to_string(kNow - 3 * kDay) + ");" +
             punchSql("C", "9", kNow + 7200) + punchSql("", "3", kNow - 10 * kDay));
  }
  // Without silentFor no row is marked silent, not even a terminal that never synced. The rows are
  // returned by value, so they outlive the connection local to this call.
  std::vector<TerminalRow> read(std::optional<int64_t> silentFor = std::nullopt) {
    auto db = openStoreFile(path_, Access::kReadOnly);
    return readTerminals(db.get(), path_, kNow, silentFor);
  }
  // Keeps the zone at UTC for the whole test, so that the table prints 1793534300 as 11:58:20
  // whatever zone the machine is in.
  velto::testing::ScopedTz tz_;
};

TEST_F(TerminalsTest, CountsLivePunchesPerTerminalFromBothTables) {
  const auto rows = read();
  // Must stop the test on any other row count, because the loop below uses the row's index on
  // kWant.
  ASSERT_EQ(rows.size(), 4u);
  // For A the tied punches make today 2, the one two days back makes the week 3 and the one 30
  // days back makes the total 4. The soft-deleted punch at kNow - 60 is in no count and is not
  // taken as the last punch either.
  const struct {
    const char* sn;
    std::optional<int64_t> lastSync, lastPunch;
    int64_t today, week, total;
  } kWant[] = {
      {"", std::nullopt, kNow - 10 * kDay, 0, 0, 1},
      {"A", kNow - 100, kNow - 3600, 2, 3, 4},
      {"B", kNow - 3 * kDay, std::nullopt, 0, 0, 0},
      {"C", std::nullopt, kNow + 7200, 1, 1, 1},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(kWant[i].sn);
    EXPECT_EQ(rows[i].serialNumber, kWant[i].sn);
    EXPECT_EQ(rows[i].lastSync, kWant[i].lastSync);
    EXPECT_EQ(rows[i].lastPunch, kWant[i].lastPunch);
    EXPECT_EQ(rows[i].punchesToday, kWant[i].today);
    EXPECT_EQ(rows[i].punches7d, kWant[i].week);
    EXPECT_EQ(rows[i].punchesTotal, kWant[i].total);
    EXPECT_FALSE(rows[i].silent);
  }
}

TEST_F(TerminalsTest, SilentMeansLastSyncOlderThanTheDurationOrNever) {
  const auto rows = read(kDay);
  std::vector<std::string> silent;
  for (const auto& r : rows) {
    if (r.silent) silent.push_back(r.serialNumber);
  }
  // B synced three days ago, beyond the limit of one day. The empty serial number and C have no
  // row in last_syncs at all.
  EXPECT_EQ(silent, (std::vector<std::string>{"", "B", "C"}));
  // Exactly the duration is not yet silent.
  for (const auto& r : read(100)) {
    if (r.serialNumber == "A") {
      EXPECT_FALSE(r.silent);
    }
  }
}

TEST_F(TerminalsTest, JsonAndCsvCarryTheFixedKeys) {
  // Leaves A alone so that each format gives a single row. A's soft-deleted punch stays in the
  // table, and the total is still 4.
  db_.exec("DELETE FROM records WHERE serial_number <> 'A'; DELETE FROM last_syncs WHERE serial_number <> 'A'");
  const auto rows = read(kDay);
  EXPECT_EQ(formatTerminals(rows, TerminalsFormat::kJson, kNow),
            "[{\"serial_number\":\"A\",\"last_sync\":1793534300,\"last_sync_age\":100,"
            "\"last_punch\":1793530800,\"punches_today\":2,\"punches_7d\":3,\"punches_total\":4,"
            "\"silent\":false}]\n");
  EXPECT_EQ(formatTerminals(rows, TerminalsFormat::kCsv, kNow),
            "serial_number,last_sync,last_sync_age,last_punch,punches_today,punches_7d,"
            "punches_total,silent\r\nA,1793534300,100,1793530800,2,3,4,false\r\n");
  EXPECT_EQ(formatTerminals(rows, TerminalsFormat::kTable, kNow),
            "SERIAL NUMBER  LAST SYNC                 AGE  LAST PUNCH             TODAY    7 DAYS"
            "       TOTAL\n"
            "A              2026-11-01 11:58:20    1m 40s  2026-11-01 11:00:00        2         3"
            "           4\n");
}

}  // namespace
}  // namespace velto::admin
