// Changes made to adms.db by other programs between two requests: the next request answers
// as if velto had read the file afresh. velto's own writes keep the index without a rebuild.
#include <gtest/gtest.h>

#include "store/views/live_index.h"
#include "store/record_store.h"
#include "store/sqlite/statements.h"
#include "store/store_fixture.h"

namespace velto::store {
namespace {

class OtherWriters : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_EQ(upload("SN1", {punch("1", 100), punch("2", 200), punch("3", 300)}),
              (std::vector<bool>{false, false, false}));
    indexNow();
  }

  void indexNow() {
    store_->startIndexing();
    ASSERT_TRUE(store_->liveIndex().waitUntilIdle());
  }

  std::vector<bool> upload(const std::string& serial, const std::vector<Punch>& punches) {
    std::vector<bool> duplicate;
    EXPECT_TRUE(store_->storeNewPunches(serial, punches, duplicate).isOk());
    return duplicate;
  }

  std::vector<uint64_t> download(const std::string& serial) {
    return idsOf(store_->findRecordsInRange(serial, 0, 1000).value());
  }

  uint64_t changesSeen() { return store_->liveIndex().changesSeen(); }
  uint64_t changesCaughtUp() { return store_->liveIndex().changesCaughtUp(); }

  // The handshake's and the whole download's answers of `serial`, velto against the
  // statements run by the raw connection.
  void expectAnswersAsTheFile(const std::string& serial) {
    SCOPED_TRACE("serial " + serial);
    const std::vector<std::string> latest = raw_->rows(
        "SELECT record_unix_time FROM (" + std::string(sql::kFindLatestRecord) + ") LIMIT 1",
        {serial});
    const std::optional<int64_t> found = store_->findLatestRecordTime(serial);
    EXPECT_EQ(found.has_value(), !latest.empty());
    if (found && !latest.empty()) {
      EXPECT_EQ(std::to_string(*found), latest[0]);
    }
    std::vector<uint64_t> ids;
    for (const std::string& id :
         raw_->rows("SELECT id FROM (" + std::string(sql::kFindRecordsInRange) + ")",
                    {serial}, {0, 1000})) {
      ids.push_back(std::stoull(id));
    }
    EXPECT_EQ(download(serial), ids);
  }

  // The poll's answer of `serial`, velto against the statement.
  void expectPollAsTheFile(const std::string& serial) {
    SCOPED_TRACE("poll of " + serial);
    const std::vector<std::string> first = raw_->rows(
        "SELECT last_sync_timestamp FROM (" + std::string(sql::kFindLastSync) + ") LIMIT 1",
        {serial});
    const std::optional<int64_t> polled = store_->findLastSyncTime(serial);
    EXPECT_EQ(polled ? std::to_string(*polled) : "no row", first.empty() ? "no row" : first[0]);
  }
};

// Each kind of change another program makes between two requests: the next requests answer
// as the file says; the common ones are taken in without a build over the whole store, the
// others (a schema change, a row the index keeps no rowid of) with one.
TEST_F(OtherWriters, EachKindOfChangeIsTakenInAtItsCost) {
  const char* const kTextTime =
      "INSERT INTO records (serial_number, record_employee_number, record_unix_time)"
      " VALUES ('SN2', '1', '15x')";
  const struct {
    const char* name;
    std::string sql;
    bool caughtUp;
  } kCases[] = {
      {"soft delete", "UPDATE records SET deleted_at = '2022-10-27 00:00:00+00:00' WHERE id = 2",
       true},
      {"soft delete of the record created last",
       "UPDATE records SET deleted_at = '2022-10-27' WHERE id = 3", true},
      {"restore", "UPDATE records SET deleted_at = '2022-10-27' WHERE id = 1;"
                  " UPDATE records SET deleted_at = NULL WHERE id = 1", true},
      {"delete", "DELETE FROM records WHERE id = 1", true},
      {"insert", "INSERT INTO records (created_at, serial_number, record_employee_number,"
                 " record_unix_time) VALUES ('2030-01-01 00:00:00+00:00', 'SN1', '9', 50)", true},
      {"insert with a reused id",
       "DELETE FROM records WHERE id = 3; INSERT INTO records (created_at, serial_number,"
       " record_employee_number, record_unix_time) VALUES ('2020-01-01', 'SN2', '3', 300)", true},
      {"serial number changed", "UPDATE records SET serial_number = 'SN2' WHERE id = 2", true},
      {"punch time changed", "UPDATE records SET record_unix_time = 999 WHERE id = 1", true},
      {"employee number changed", "UPDATE records SET record_employee_number = '7' WHERE id = 1",
       true},
      {"created_at of the record created last moved back",
       "UPDATE records SET created_at = '1999-01-01' WHERE id = 3", true},
      {"last_syncs edited", "INSERT INTO last_syncs VALUES ('SN1', 5)", true},
      {"a column added", "ALTER TABLE records ADD COLUMN note text", false},
      {"vacuum", "VACUUM", false},
      {"a row whose unix time is a text", kTextTime, true},
      // The index keeps no rowid of such a row: it cannot tell what a change took away.
      {"any change once the index keeps such a row", std::string(kTextTime) +
       "; UPDATE records SET deleted_at = '2022-10-27' WHERE id = 1", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    store_.reset();
    raw_.reset();
    std::filesystem::remove(path_);
    SetUp();
    // Something for the uploads below to find or not, and a row of a second terminal.
    ASSERT_EQ(upload("SN2", {punch("3", 300)}), std::vector<bool>{false});
    // A case of two statements takes the first in before the second comes.
    std::string sql = c.sql;
    if (const size_t split = sql.find("; UPDATE"); split != std::string::npos) {
      raw_->exec(sql.substr(0, split));
      expectAnswersAsTheFile("SN2");
      sql = sql.substr(split + 2);
    }
    const uint64_t caught = changesCaughtUp(), seen = changesSeen();
    raw_->exec(sql);
    expectAnswersAsTheFile("SN1");
    expectAnswersAsTheFile("SN2");
    EXPECT_EQ(changesCaughtUp(), caught + (c.caughtUp ? 1 : 0));
    EXPECT_GE(changesSeen(), seen + 1);
    // Uploads decide duplicates from what the file holds now.
    std::vector<bool> expected;
    for (const auto& [employee, time] : {std::pair{"1", 100}, {"2", 200}, {"3", 300}, {"9", 50}}) {
      expected.push_back(!raw_->rows("SELECT 1 FROM records WHERE serial_number = 'SN1' AND"
                                     " record_employee_number = ? AND record_unix_time = ? AND"
                                     " deleted_at IS NULL", {employee}, {time})
                              .empty());
    }
    EXPECT_EQ(upload("SN1", {punch("1", 100), punch("2", 200), punch("3", 300), punch("9", 50)}),
              expected);
    expectAnswersAsTheFile("SN1");
    ASSERT_TRUE(store_->liveIndex().waitUntilIdle());
    // Polls, from memory once the views hold the file again.
    const uint64_t answered = store_->liveIndex().answers();
    expectPollAsTheFile("SN1");
    expectPollAsTheFile("SN2");
    EXPECT_EQ(store_->liveIndex().answers(), answered + 2);
  }
}

TEST_F(OtherWriters, SoftDeletedPunchIsStoredAgainOnItsNextUpload) {
  raw_->exec("UPDATE records SET deleted_at = '2022-10-27 00:00:00+00:00' WHERE id = 2");
  EXPECT_EQ(upload("SN1", {punch("2", 200), punch("1", 100)}), (std::vector<bool>{false, true}));
  EXPECT_EQ(download("SN1"), (std::vector<uint64_t>{1, 4, 3}));
  // Once rebuilt, the index sees the same.
  indexNow();
  EXPECT_EQ(upload("SN1", {punch("2", 200)}), std::vector<bool>{true});
  EXPECT_EQ(download("SN1"), (std::vector<uint64_t>{1, 4, 3}));
}

TEST_F(OtherWriters, RowInsertedByAnotherProgramMakesThePunchADuplicate) {
  raw_->exec("INSERT INTO records (created_at, serial_number, record_employee_number,"
             " record_unix_time) VALUES ('2030-01-01 00:00:00+00:00', 'SN1', '9', 50)");
  EXPECT_EQ(upload("SN1", {punch("9", 50)}), std::vector<bool>{true});
  EXPECT_EQ(store_->findLatestRecordTime("SN1"), 50);
  EXPECT_EQ(download("SN1"), (std::vector<uint64_t>{4, 1, 2, 3}));
}

TEST_F(OtherWriters, DeletesAndUpdatesAreFollowedByHandshakeAndDownload) {
  raw_->exec("UPDATE records SET record_unix_time = 150, created_at = '2031-01-01' WHERE id = 3");
  EXPECT_EQ(store_->findLatestRecordTime("SN1"), 150);
  EXPECT_EQ(download("SN1"), (std::vector<uint64_t>{1, 3, 2}));
  indexNow();
  raw_->exec("DELETE FROM records WHERE id = 3");
  EXPECT_EQ(download("SN1"), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(upload("SN1", {punch("3", 150)}), std::vector<bool>{false});
  indexNow();
  raw_->exec("UPDATE records SET serial_number = 'SN2'");
  EXPECT_EQ(store_->findLatestRecordTime("SN1"), std::nullopt);
  // The re-uploaded punch took the freed rowid 3.
  EXPECT_EQ(download("SN2"), (std::vector<uint64_t>{1, 3, 2}));
}

TEST_F(OtherWriters, RestoredOlderBackupIsSeen) {
  RawDb backup(dir_.path() + "/backup.db");
  auto copy = [](sqlite3* to, sqlite3* from) {
    sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(sqlite3_backup_step(b, -1), SQLITE_DONE);
    sqlite3_backup_finish(b);
  };
  copy(backup.get(), raw_->get());

  // Two commits after the backup, as many as the backup is behind: a restore must still
  // move the live file's change counter on, not back to the backup's.
  ASSERT_EQ(upload("SN1", {punch("4", 400)}), std::vector<bool>{false});
  ASSERT_EQ(upload("SN1", {punch("5", 500)}), std::vector<bool>{false});
  EXPECT_EQ(store_->findLatestRecordTime("SN1"), 500);
  indexNow();

  copy(raw_->get(), backup.get());

  // One upload stored 1..3 in the same instant: the first of them counts as created last.
  EXPECT_EQ(store_->findLatestRecordTime("SN1"), 100);
  EXPECT_EQ(download("SN1"), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(upload("SN1", {punch("4", 400)}), std::vector<bool>{false});
}

// velto predicts the file's change counter after each of its own kinds of write; a wrong
// prediction would show as a change by someone else and drop the index.
TEST_F(OtherWriters, VeltosOwnWritesNeverLookLikeAnotherProgramsChange) {
  const uint64_t before = changesSeen();
  Record r;
  r.SerialNumber = "SN3";
  r.RecordUnixTime = 7;
  const struct {
    const char* what;
    std::function<void()> write;
  } kWrites[] = {
      {"new punches", [&] { upload("SN2", {punch("1", 1), punch("2", 2)}); }},
      {"only duplicates", [&] { upload("SN1", {punch("1", 100)}); }},
      {"insertRecord", [&] { EXPECT_TRUE(store_->insertRecord(r).isOk()); }},
      {"insertLastSync", [&] { EXPECT_TRUE(store_->insertLastSync({"SN1", 5}).isOk()); }},
      {"updateLastSync of a row", [&] { EXPECT_TRUE(store_->updateLastSync("SN1", 6).isOk()); }},
      {"updateLastSync of none", [&] { EXPECT_TRUE(store_->updateLastSync("SN9", 6).isOk()); }},
  };
  for (const auto& w : kWrites) {
    SCOPED_TRACE(w.what);
    w.write();
    EXPECT_EQ(store_->findLatestRecordTime("SN3").has_value(), r.ID != 0);
    EXPECT_EQ(changesSeen(), before);
    EXPECT_TRUE(store_->liveIndex().installed());
  }
  EXPECT_EQ(idsOf(store_->findRecordsInRange("SN2", 0, 10).value()),
            (std::vector<uint64_t>{4, 5}));
  EXPECT_EQ(store_->findLatestRecordTime("SN3"), 7);
}

// The schema's statements are velto's own writes too: the index, rebuilt after another
// program dropped the table's index, stays installed when velto creates it again.
TEST_F(OtherWriters, VeltosSchemaStatementsAreItsOwnWrites) {
  raw_->exec("DROP INDEX idx_records_deleted_at");
  EXPECT_EQ(download("SN1"), (std::vector<uint64_t>{1, 2, 3}));  // sees the change
  indexNow();
  const uint64_t before = changesSeen();
  const base::Status upgraded = store_->upgradeSchema(RecordType::kRecord);
  ASSERT_TRUE(upgraded.isOk()) << upgraded.message();
  EXPECT_EQ(raw_->rows("SELECT count(*) FROM sqlite_schema WHERE name = 'idx_records_deleted_at'",
                       {}),
            (std::vector<std::string>{"1"}));
  expectAnswersAsTheFile("SN1");
  EXPECT_EQ(changesSeen(), before);
  EXPECT_TRUE(store_->liveIndex().installed());
}

// A write that fails rolls back; the index stays exact and is not rebuilt.
TEST_F(OtherWriters, FailedWriteLeavesTheIndexExact) {
  raw_->exec("CREATE TRIGGER refuse BEFORE INSERT ON records WHEN NEW.serial_number = 'NO'"
             " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(download("SN1"), (std::vector<uint64_t>{1, 2, 3}));  // sees the change
  indexNow();
  const uint64_t before = changesSeen();
  std::vector<bool> duplicate;
  EXPECT_FALSE(store_->storeNewPunches("NO", {punch("1", 100)}, duplicate).isOk());
  EXPECT_EQ(upload("SN1", {punch("1", 100), punch("5", 500)}), (std::vector<bool>{true, false}));
  EXPECT_EQ(download("SN1"), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(changesSeen(), before);
}

// Another program's read transaction that outlasts the busy timeout makes the upload's COMMIT
// fail. Nothing was written, so the index stays and answers the punch's next upload.
TEST_F(OtherWriters, CommitRefusedByALongReaderKeepsTheIndex) {
  raw_->exec("BEGIN");
  raw_->exec("SELECT count(*) FROM records");  // holds the shared lock until COMMIT below
  const uint64_t before = changesSeen();
  std::vector<bool> duplicate;
  EXPECT_FALSE(store_->storeNewPunches("SN1", {punch("4", 400)}, duplicate).isOk());
  raw_->exec("COMMIT");
  EXPECT_EQ(download("SN1"), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(upload("SN1", {punch("4", 400), punch("1", 100)}), (std::vector<bool>{false, true}));
  EXPECT_EQ(download("SN1"), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(changesSeen(), before);
  EXPECT_TRUE(store_->liveIndex().installed());
}

// Another program's inserts, updates and deletes of `last_syncs` rows are seen by the next
// poll, and by every poll after the views caught up with the change (answered from memory
// then, no build over the whole store); velto's own writes keep the table in memory.
TEST_F(OtherWriters, LastSyncChangesAreSeenByTheNextPoll) {
  ASSERT_TRUE(store_->insertLastSync(LastSync{"SN1", 100}).isOk());
  EXPECT_EQ(store_->findLastSyncTime("SN1"), 100);
  const uint64_t before = changesSeen(), caught = changesCaughtUp();
  const struct {
    const char* change;
    std::optional<int64_t> sn1, sn2;
    // velto sets SN1's time first (its own write, kept in memory), then the change comes.
    std::optional<int64_t> veltoFirst = std::nullopt;
  } kSteps[] = {
      {"UPDATE last_syncs SET last_sync_timestamp = 150", 150, std::nullopt},
      {"INSERT INTO last_syncs VALUES ('SN2', 5)", 150, 5},
      {"INSERT INTO last_syncs VALUES ('SN1', 7)", 150, 5},  // not the first row of SN1
      {"DELETE FROM last_syncs WHERE rowid = 1", 7, 5},       // now it is
      // SN2's row becomes SN1's first (rowid 2 before 3), then the later one becomes SN2's.
      {"UPDATE last_syncs SET serial_number = 'SN1' WHERE serial_number = 'SN2'", 5,
       std::nullopt},
      {"UPDATE last_syncs SET serial_number = 'SN2' WHERE rowid = 3", 5, 7},
      {"DELETE FROM last_syncs WHERE serial_number = 'SN2'", 5, std::nullopt},
      // Undoes velto's own update (a value of the same size, rewritten in place): the table's
      // pages are again those of the last fingerprint.
      {"UPDATE last_syncs SET last_sync_timestamp = 5", 5, std::nullopt, 90},
      // Together with a change of records.
      {"DELETE FROM records WHERE id = 3; INSERT INTO last_syncs VALUES ('SN2', 8)", 5, 8},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.change);
    if (step.veltoFirst) {
      ASSERT_TRUE(store_->updateLastSync("SN1", *step.veltoFirst).isOk());
      EXPECT_EQ(store_->findLastSyncTime("SN1"), step.veltoFirst);
    }
    raw_->exec(step.change);
    EXPECT_EQ(store_->findLastSyncTime("SN1"), step.sn1);
    ASSERT_TRUE(store_->liveIndex().waitUntilIdle());
    const uint64_t answered = store_->liveIndex().answers();
    EXPECT_EQ(store_->findLastSyncTime("SN1"), step.sn1);
    EXPECT_EQ(store_->findLastSyncTime("SN2"), step.sn2);
    EXPECT_EQ(store_->liveIndex().answers(), answered + 2);  // both from memory
    expectAnswersAsTheFile("SN1");
  }
  EXPECT_EQ(changesSeen(), before + std::size(kSteps));
  EXPECT_EQ(changesCaughtUp(), caught + std::size(kSteps));
  // velto's own writes: no change seen, answers as the file.
  ASSERT_TRUE(store_->updateLastSync("SN1", 900).isOk());
  ASSERT_TRUE(store_->insertLastSync(LastSync{"SN3", 1}).isOk());
  EXPECT_EQ(store_->findLastSyncTime("SN1"), 900);
  EXPECT_EQ(store_->findLastSyncTime("SN3"), 1);
  EXPECT_EQ(changesSeen(), before + std::size(kSteps));
}

// Files the index cannot answer for go the plain way, with the same answers: a file in
// write-ahead-log mode, a `records` table declared with other types, a record created last
// whose created_at is longer than the index keeps.
TEST(IndexOff, FilesTheIndexCannotHoldAreAnsweredByTheStatements) {
  const struct {
    const char* name;
    const char* setUp;
    bool installed;
  } kCases[] = {
      {"write-ahead log", "PRAGMA journal_mode = WAL", false},
      {"other declared types",
       "ALTER TABLE records RENAME TO old; CREATE TABLE records (id integer PRIMARY KEY,"
       " created_at datetime, updated_at datetime, deleted_at datetime,"
       " serial_number varchar(32), record_employee_number text, record_date text,"
       " record_time text, record_unix_time integer); INSERT INTO records SELECT * FROM old; DROP TABLE old",
       false},
      {"a created_at longer than kept",
       "UPDATE records SET created_at = '2030-01-01 00:00:00+00:00' || printf('%080d', 0)"
       " WHERE id = 2",
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/adms.db";
    auto store = Store::openStore(path);
    ASSERT_TRUE(store->upgradeSchema(RecordType::kRecord).isOk());
    std::vector<bool> duplicate;
    ASSERT_TRUE(
        store->storeNewPunches("SN1", {punch("1", 100), punch("2", 200), punch("3", 300)},
                               duplicate)
            .isOk());
    RawDb(path).exec(c.setUp);
    store->startIndexing();
    EXPECT_EQ(store->liveIndex().waitUntilIdle(), c.installed);
    // Row 2 was created last only in the third case; otherwise the first stored among equals.
    EXPECT_EQ(store->findLatestRecordTime("SN1"), c.installed ? 200 : 100);
    EXPECT_EQ(idsOf(store->findRecordsInRange("SN1", 0, 1000).value()),
              (std::vector<uint64_t>{1, 2, 3}));
    ASSERT_TRUE(store->storeNewPunches("SN1", {punch("2", 200), punch("4", 400)}, duplicate).isOk());
    EXPECT_EQ(duplicate, (std::vector<bool>{true, false}));
    EXPECT_EQ(idsOf(store->findRecordsInRange("SN1", 150, 1000).value()),
              (std::vector<uint64_t>{2, 3, 4}));
  }
}

// Before the start-up pass has finished, requests are answered by the statements.
TEST(StoreStartUp, RequestsBeforeTheIndexIsBuiltAreAnsweredCorrectly) {
  TempDir dir;
  const std::string path = dir.path() + "/adms.db";
  {
    auto first = Store::openStore(path);
    ASSERT_TRUE(first->upgradeSchema(RecordType::kRecord).isOk());
    RawDb raw(path);
    raw.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199999)"
             " INSERT INTO records (created_at, serial_number, record_employee_number,"
             " record_unix_time) SELECT '2022-10-26 13:03:05+00:00', 'SN' || (i % 50),"
             " i % 9, 1000 + i / 50 FROM n");
  }
  testing::LogCapture console;
  auto store = Store::openStore(path);
  store->startIndexing();
  std::vector<bool> duplicate;
  ASSERT_TRUE(store->storeNewPunches("SN7", {punch("7", 1000), punch("7", 1001)}, duplicate).isOk());
  EXPECT_EQ(duplicate, (std::vector<bool>{true, false}));
  EXPECT_EQ(store->findLatestRecordTime("SN7"), 1001);  // the upload's, created last
  EXPECT_EQ(idsOf(store->findRecordsInRange("SN7", 1000, 1001).value()),
            (std::vector<uint64_t>{8, 58, 200001}));
  EXPECT_TRUE(store->liveIndex().waitUntilIdle());
  EXPECT_EQ(idsOf(store->findRecordsInRange("SN7", 1000, 1001).value()),
            (std::vector<uint64_t>{8, 58, 200001}));
  EXPECT_EQ(store->findLatestRecordTime("SN7"), 1001);
}

// The ids of SN1's whole download as the download's statement finds them in the file.
std::vector<uint64_t> downloadOfSN1(RawDb& raw) {
  std::vector<uint64_t> ids;
  for (const std::string& id :
       raw.rows("SELECT id FROM (" + std::string(sql::kFindRecordsInRange) + ")", {"SN1"},
                {0, 1000000})) {
    ids.push_back(std::stoull(id));
  }
  return ids;
}

// A download longer than a slice is read in several read transactions, and still answers
// as the file at one moment: velto's own writes in between change nothing; another program's
// change in between (also one the index has already caught up with) makes it start again,
// in one snapshot, and answer as the file after the change.
TEST(SlicedDownload, AnswersAsTheFileAtOneMoment) {
  TempDir dir;
  const std::string path = dir.path() + "/adms.db";
  std::function<void()> between;
  int betweenCalls = 0;
  LiveIndexOptions options;
  options.betweenSlices = [&] {
    if (between && betweenCalls++ == 0) between();
  };
  auto store = Store::openStore(path, nullptr, &options);
  ASSERT_TRUE(store->upgradeSchema(RecordType::kRecord).isOk());
  ASSERT_TRUE(store->upgradeSchema(RecordType::kLastSync).isOk());
  RawDb raw(path);
  const int64_t kRows = 2 * Store::kDownloadSliceRows + 500;  // three slices
  std::vector<Punch> punches;
  for (int64_t i = 0; i < kRows; ++i) punches.push_back(punch(std::to_string(i % 7), 1000 + i));
  std::vector<bool> duplicate;
  ASSERT_TRUE(store->storeNewPunches("SN1", punches, duplicate).isOk());
  store->startIndexing();
  ASSERT_TRUE(store->liveIndex().waitUntilIdle());
  auto fileSays = [&] { return downloadOfSN1(raw); };

  const struct {
    const char* what;
    std::function<void()> change;
    bool startsAgain;
  } kCases[] = {
      {"velto stores a punch in the range",
       [&] {
         std::vector<bool> d;
         ASSERT_TRUE(store->storeNewPunches("SN1", {punch("x", 1500)}, d).isOk());
       },
       false},
      {"another program soft-deletes a punch",
       [&] { raw.exec("UPDATE records SET deleted_at = '2023-01-01' WHERE id = 3000"); }, true},
      {"another program inserts a punch, and the index takes it in before the next slice",
       [&] {
         raw.exec("INSERT INTO records (serial_number, record_unix_time) VALUES ('SN1', 1600)");
         (void)store->findLatestRecordTime("SN1");  // sees the change
         ASSERT_TRUE(store->liveIndex().waitUntilIdle());
       },
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint64_t> before = fileSays();
    betweenCalls = 0;
    between = c.change;
    int restarts = 0;
    std::vector<uint64_t> got;
    EXPECT_EQ(store->forEachRecordInRange(
                  "SN1", 0, 1000000, [&](const Record& r) { got.push_back(r.ID); },
                  [&] {
                    ++restarts;
                    got.clear();
                  }),
              Store::ScanEnd::kComplete);
    between = nullptr;
    EXPECT_EQ(betweenCalls, 1 + (c.startsAgain ? 0 : 1));  // every slice boundary, once
    EXPECT_EQ(restarts, c.startsAgain ? 1 : 0);
    EXPECT_EQ(got, c.startsAgain ? fileSays() : before);
    EXPECT_NE(fileSays(), before);
  }
}

// A catch-up whose walk over `records` goes in pieces (here: a pause after every round of takes)
// goes on across velto's own writes of `last_syncs` between two pieces, and gives up on
// another program's change there, which a whole pass then takes in. Either way the answers
// are the file's.
TEST(PiecedCatchUp, GoesOnAcrossVeltosLastSyncWritesAndGivesUpOnOtherChanges) {
  TempDir dir;
  const std::string path = dir.path() + "/adms.db";
  std::function<void()> between;
  int pauses = 0;
  LiveIndexOptions options;
  options.fingerprintFirst = {};
  options.fingerprintPiece = {};
  options.fingerprintThreads = 2;  // one take each per piece
  // The second pause, when the walk has read the first leaves already.
  std::optional<bool> settledInBaseline;
  Store* opened = nullptr;
  options.betweenPieces = [&] {
    if (++pauses != 2) return;
    if (between) std::exchange(between, nullptr)();
    if (!settledInBaseline && opened) settledInBaseline = opened->liveIndex().settled();
  };
  auto store = Store::openStore(path, nullptr, &options);
  ASSERT_TRUE(store->upgradeSchema(RecordType::kRecord).isOk());
  ASSERT_TRUE(store->upgradeSchema(RecordType::kLastSync).isOk());
  RawDb raw(path);
  std::vector<Punch> punches;
  for (int i = 0; i < 20000; ++i) punches.push_back(punch(std::to_string(i % 7), 1000 + i));
  std::vector<bool> duplicate;
  ASSERT_TRUE(store->storeNewPunches("SN1", punches, duplicate).isOk());
  ASSERT_TRUE(store->insertLastSync(LastSync{"SN1", 5}).isOk());
  opened = store.get();
  store->startIndexing();
  ASSERT_TRUE(store->liveIndex().waitUntilIdle());
  ASSERT_GT(pauses, 2);  // the baseline, in pieces too
  // Gated requests (uploads, handshakes, downloads) wait while the baseline's walk pauses,
  // and go on once it is taken.
  EXPECT_EQ(settledInBaseline, std::optional<bool>(false));
  EXPECT_TRUE(store->liveIndex().settled());
  raw.exec("UPDATE records SET deleted_at = '2023-01-01' WHERE id = 2");
  (void)store->findLatestRecordTime("SN1");
  ASSERT_TRUE(store->liveIndex().waitUntilIdle());
  auto fileSays = [&] { return downloadOfSN1(raw); };
  auto pollSays = [&] {
    return raw.rows("SELECT last_sync_timestamp FROM (" + std::string(sql::kFindLastSync) +
                        ") LIMIT 1", {"SN1"});
  };

  const struct {
    const char* what;
    std::function<void()> between;
    bool caughtUp;
  } kCases[] = {
      {"velto updates the terminal's last sync",
       [&] { ASSERT_TRUE(store->updateLastSync("SN1", 777).isOk()); }, true},
      {"velto inserts another terminal's last sync",
       [&] { ASSERT_TRUE(store->insertLastSync(LastSync{"SN2", 9}).isOk()); }, true},
      {"another program restores a punch the walk has read",
       [&] { raw.exec("UPDATE records SET deleted_at = NULL WHERE id = 2"); }, false},
      {"another program inserts a punch",
       [&] { raw.exec("INSERT INTO records (serial_number, record_unix_time) VALUES ('SN1', 50)"); },
       false},
      {"another program edits a last sync",
       [&] { raw.exec("UPDATE last_syncs SET last_sync_timestamp = 8 WHERE serial_number = 'SN1'"); },
       false},
  };
  int64_t id = 3000;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const uint64_t caught = store->liveIndex().changesCaughtUp();
    pauses = 0;
    between = c.between;
    raw.exec("UPDATE records SET deleted_at = '2023-01-01' WHERE id = " + std::to_string(id++));
    (void)store->findLatestRecordTime("SN1");  // sees the change
    ASSERT_TRUE(store->liveIndex().waitUntilIdle());
    EXPECT_EQ(between, nullptr);  // a pause came
    EXPECT_GT(pauses, 1);
    EXPECT_EQ(store->liveIndex().changesCaughtUp(), caught + (c.caughtUp ? 1 : 0));
    EXPECT_EQ(idsOf(store->findRecordsInRange("SN1", 0, 1000000).value()), fileSays());
    const std::optional<int64_t> polled = store->findLastSyncTime("SN1");
    ASSERT_TRUE(polled);
    EXPECT_EQ(std::vector<std::string>{std::to_string(*polled)}, pollSays());
  }
}

}  // namespace
}  // namespace velto::store
