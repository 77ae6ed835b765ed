// velto's answers against the statements themselves, run with sqlite3 on the same random
// stores: the handshake's first row, the download's rows and order, and the upload's
// duplicate decisions; ties, soft deletes and odd stored values included; and the build in
// many chunks on two threads against one pass.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <tuple>

#include "store/sqlite/connection_pool.h"
#include "store/file/file_state.h"
#include "store/views/live_index.h"
#include "store/record_store.h"
#include "store/sqlite/statements.h"
#include "store/store_fixture.h"

namespace velto::store {
namespace {

// Values the random rows are drawn from: few of each, so that ties are common.
const char* const kSerials[] = {"A", "a", "B", "", "A "};
const char* const kEmployees[] = {"1", "01", "2", "x"};
const char* const kCreated[] = {
    "'2022-10-26 15:03:05+02:00'", "'2022-10-26 15:03:05.5+02:00'", "'2022-10-26 13:03:05+00:00'",
    "'2022-10-26T13:03:05Z'",      "'2022-10-26 13:03:05-05:00'",   "'2022-10-26'",
    "1666789385",                  "1666789385.0",                  "1666789385000",
    "NULL",                        "x'00ff'",                       "'yesterday'",
};
// record_unix_time mostly integers; now and then a real, a text or NULL.
const char* const kOddTimes[] = {"100.5", "'100'", "'abc'", "NULL", "x'01'"};

class Differential : public StoreTest {
 protected:
  // Random rows straight into the file, as another program would write them.
  void fill(std::mt19937& rng, int rows) {
    raw_->exec("BEGIN");
    for (int i = 0; i < rows; ++i) {
      const std::string time = rng() % 25 == 0 ? kOddTimes[rng() % std::size(kOddTimes)]
                                               : std::to_string(95 + rng() % 12);
      const std::string deleted = rng() % 8 == 0 ? "'2022-10-27 00:00:00+00:00'" : "NULL";
      const std::string created = kCreated[rng() % std::size(kCreated)];
      raw_->exec("INSERT INTO records (created_at, updated_at, deleted_at, serial_number,"
                 " record_employee_number, record_date, record_time, record_unix_time) VALUES (" +
                 created + "," + created + "," + deleted + ",'" + kSerials[rng() % 5] + "','" +
                 kEmployees[rng() % 4] + "','d','t'," + time + ")");
    }
    raw_->exec("COMMIT");
  }

  // The statement's own answers, read with the raw connection.
  std::optional<int64_t> latestByStatement(const std::string& serial) {
    return firstColumnOf(std::string(sql::kFindLatestRecord), {serial}, "record_unix_time");
  }
  std::vector<int64_t> rangeByStatement(const std::string& serial, int64_t from, int64_t to) {
    std::vector<int64_t> ids;
    run(std::string(sql::kFindRecordsInRange), {serial}, {from, to},
        [&](sqlite3_stmt* s) { ids.push_back(sqlite3_column_int64(s, 0)); });
    return ids;
  }
  bool duplicateByStatement(const std::string& serial, const std::string& employee, int64_t t) {
    bool found = false;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(raw_->get(), std::string(sql::kFindDuplicateRecords).c_str(), -1, &s,
                       nullptr);
    sqlite3_bind_text(s, 1, serial.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, employee.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 3, t);
    found = sqlite3_step(s) == SQLITE_ROW;
    sqlite3_finalize(s);
    return found;
  }

  // The poll's statement: the serial's first `last_syncs` row.
  std::optional<int64_t> lastSyncByStatement(const std::string& serial) {
    return firstColumnOf(std::string(sql::kFindLastSync), {serial}, "last_sync_timestamp");
  }

  std::vector<int64_t> ids(const std::optional<std::vector<Record>>& records) {
    std::vector<int64_t> out;
    for (const Record& r : records.value()) out.push_back(static_cast<int64_t>(r.ID));
    return out;
  }

  // Every serial's handshake answer and a spread of ranges, velto against the statements.
  void compareReads(std::mt19937& rng) {
    for (const char* serial : kSerials) {
      SCOPED_TRACE(std::string("serial '") + serial + "'");
      EXPECT_EQ(store_->findLatestRecordTime(serial), latestByStatement(serial));
      for (int i = 0; i < 12; ++i) {
        const int64_t from = 93 + static_cast<int64_t>(rng() % 16);
        const int64_t to = from + static_cast<int64_t>(rng() % 8) - 2;
        SCOPED_TRACE(std::to_string(from) + ".." + std::to_string(to));
        EXPECT_EQ(ids(store_->findRecordsInRange(serial, from, to)),
                  rangeByStatement(serial, from, to));
      }
      EXPECT_EQ(ids(store_->findRecordsInRange(serial, INT64_MIN, INT64_MAX)),
                rangeByStatement(serial, INT64_MIN, INT64_MAX));
    }
  }

  // An upload of random punches: each line's decision against the statement, earlier
  // lines of the same upload counting as stored.
  void compareUpload(std::mt19937& rng) {
    const std::string serial = kSerials[rng() % 5];
    std::vector<Punch> punches;
    std::vector<bool> expected;
    std::set<std::pair<std::string, int64_t>> earlier;
    for (int i = 0; i < 8; ++i) {
      Punch p{kEmployees[rng() % 4], "d", "t", 95 + static_cast<int64_t>(rng() % 12)};
      const bool dup = duplicateByStatement(serial, p.RecordEmployeeNumber, p.RecordUnixTime) ||
                       !earlier.emplace(p.RecordEmployeeNumber, p.RecordUnixTime).second;
      expected.push_back(dup);
      punches.push_back(p);
    }
    std::vector<bool> duplicate;
    ASSERT_TRUE(store_->storeNewPunches(serial, punches, duplicate).isOk());
    EXPECT_EQ(duplicate, expected) << "serial '" << serial << "'";
  }

 private:
  std::optional<int64_t> firstColumnOf(const std::string& sqlText,
                                       const std::vector<std::string>& texts,
                                       const std::string& column) {
    std::optional<int64_t> out;
    run(sqlText, texts, {}, [&](sqlite3_stmt* s) {
      if (out) return;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        if (column == sqlite3_column_name(s, i)) out = sqlite3_column_int64(s, i);
      }
    });
    return out;
  }
  template <class F>
  void run(const std::string& sqlText, const std::vector<std::string>& texts,
           const std::vector<int64_t>& ints, F&& onRow) {
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw_->get(), sqlText.c_str(), -1, &s, nullptr), SQLITE_OK);
    int n = 0;
    for (const auto& t : texts) sqlite3_bind_text(s, ++n, t.c_str(), -1, SQLITE_TRANSIENT);
    for (int64_t v : ints) sqlite3_bind_int64(s, ++n, v);
    while (sqlite3_step(s) == SQLITE_ROW) onRow(s);
    sqlite3_finalize(s);
  }
};

TEST_F(Differential, RandomStoresAnswerAsTheStatements) {
  // With every hash colliding, each answer of the index names rows of other terminals and
  // other employees too: the read-back by rowid must reject them all.
  const struct {
    const char* name;
    uint64_t keyMask;
  } kKeys[] = {{"seeded hashes", ~uint64_t{0}}, {"all hashes collide", 0}};
  for (const auto& keys : kKeys) {
    LiveIndexOptions options;
    options.seed = 42;
    options.keyMask = keys.keyMask;
    store_.reset();
    store_ = Store::openStore(path_, nullptr, &options);
    ASSERT_NE(store_, nullptr);
    for (unsigned seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(std::string(keys.name) + ", seed " + std::to_string(seed));
      std::mt19937 rng(seed);
      raw_->exec("DELETE FROM records");
      fill(rng, 150 + static_cast<int>(rng() % 150));
      store_->startIndexing();
      ASSERT_TRUE(store_->liveIndex().waitUntilIdle());
      // The first read finds the new rows by the file's counter; the index then catches up
      // or is rebuilt in the background (at a low priority): wait for it before counting.
      compareReads(rng);
      ASSERT_TRUE(store_->liveIndex().waitUntilIdle());
      const uint64_t answered = store_->liveIndex().answers();
      compareReads(rng);
      // velto's own uploads keep the index exact: the reads agree after each.
      for (int round = 0; round < 5; ++round) {
        compareUpload(rng);
        compareReads(rng);
      }
      EXPECT_TRUE(store_->liveIndex().installed());
      // The index answered (a build that no read uses would pass the comparisons too).
      EXPECT_GT(store_->liveIndex().answers(), answered + 20);
    }
  }
}

// Another program's changes of every common kind, made between two requests on random
// stores: velto answers as the statements, and the index takes each change in without a
// build over the whole store.
TEST_F(Differential, OtherProgramsChangesAnswerAsTheStatements) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    raw_->exec("DELETE FROM records");
    fill(rng, 200 + static_cast<int>(rng() % 100));
    // Only punches (integer unix times): a row of another kind keeps the index from telling
    // what a change took away, and every change would cost a build.
    raw_->exec("UPDATE records SET record_unix_time = 95 + id % 12"
               " WHERE typeof(record_unix_time) != 'integer'");
    raw_->exec("DELETE FROM last_syncs");
    for (int i = 0; i < 8; ++i) {
      raw_->exec(std::string("INSERT INTO last_syncs VALUES ('") + kSerials[rng() % 5] + "', " +
                 std::to_string(rng() % 300) + ")");
    }
    store_->startIndexing();
    ASSERT_TRUE(store_->liveIndex().waitUntilIdle());
    compareReads(rng);
    const uint64_t caught = store_->liveIndex().changesCaughtUp();
    const uint64_t seen = store_->liveIndex().changesSeen();
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const int64_t maxId = std::stoll(raw_->rows("SELECT max(id) FROM records")[0]);
      const std::string id = std::to_string(1 + rng() % maxId);
      const std::string created = kCreated[rng() % std::size(kCreated)];
      const std::string serial = std::string("'") + kSerials[rng() % 5] + "'";
      const std::string time = std::to_string(95 + rng() % 12);
      const std::string lastSync = std::to_string(1 + rng() % 10);  // a rowid, maybe gone
      const std::string kChanges[] = {
          "UPDATE records SET deleted_at = '2022-10-27 00:00:00+00:00' WHERE id = " + id,
          "UPDATE records SET deleted_at = NULL WHERE id = " + id,
          "DELETE FROM records WHERE id = " + id,
          "INSERT INTO records (created_at, serial_number, record_employee_number,"
          " record_unix_time) VALUES (" + created + ", " + serial + ", '1', " + time + ")",
          // The largest id again, or one in a gap.
          "DELETE FROM records WHERE id = " + std::to_string(maxId) +
              "; INSERT OR REPLACE INTO records (id, created_at, serial_number,"
              " record_employee_number, record_unix_time) VALUES (" + id + ", " + created +
              ", " + serial + ", '2', " + time + ")",
          "UPDATE records SET serial_number = " + serial + " WHERE id = " + id,
          "UPDATE records SET record_unix_time = " + time + " WHERE id = " + id,
          "UPDATE records SET record_employee_number = 'x' WHERE id = " + id,
          "UPDATE records SET created_at = " + created + " WHERE id = " + id,
          // A first or a further row of a serial.
          "INSERT INTO last_syncs VALUES (" + serial + ", " + time + ")",
          "DELETE FROM last_syncs WHERE rowid = " + lastSync,
          "UPDATE last_syncs SET last_sync_timestamp = " + time + " WHERE rowid = " + lastSync,
          "UPDATE last_syncs SET serial_number = " + serial + " WHERE rowid = " + lastSync,
      };
      // velto's own poll writes now and then, which the change may undo.
      if (rng() % 3 == 0) {
        const std::string polled = kSerials[rng() % 5];
        const int64_t t = static_cast<int64_t>(rng() % 300);
        if (rng() % 2 == 0) {
          ASSERT_TRUE(store_->insertLastSync(LastSync{polled, t}).isOk());
        } else {
          ASSERT_TRUE(store_->updateLastSync(polled, t).isOk());
        }
      }
      raw_->exec("BEGIN");
      for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; ++k) {
        raw_->exec(kChanges[rng() % std::size(kChanges)]);
      }
      raw_->exec("COMMIT");
      compareReads(rng);
      compareUpload(rng);
      compareReads(rng);
      // Polls from memory, once the views caught up.
      ASSERT_TRUE(store_->liveIndex().waitUntilIdle());
      const uint64_t answered = store_->liveIndex().answers();
      for (const char* polled : kSerials) {
        SCOPED_TRACE(std::string("poll of '") + polled + "'");
        EXPECT_EQ(store_->findLastSyncTime(polled), lastSyncByStatement(polled));
      }
      EXPECT_EQ(store_->liveIndex().answers(), answered + std::size(kSerials));
    }
    EXPECT_TRUE(store_->liveIndex().installed());
    // Every change seen was taken in (a change that rewrote nothing is not seen at all).
    EXPECT_GT(store_->liveIndex().changesSeen(), seen + 5);
    EXPECT_EQ(store_->liveIndex().changesCaughtUp() - caught,
              store_->liveIndex().changesSeen() - seen);
  }
}

// On a large store the build reads many chunks on two threads and joins the halves; on the
// random stores that build (chunks of 7 rows) must give exactly the index one pass gives.
TEST_F(Differential, ChunkedBuildOnTwoThreadsMatchesOnePass) {
  std::unique_ptr<ConnectionPool> pool;
  ASSERT_TRUE(ConnectionPool::open(path_, pool).isOk());
  for (unsigned seed = 11; seed <= 14; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    raw_->exec("DELETE FROM records");
    fill(rng, 300 + static_cast<int>(rng() % 300));
    LiveIndex chunked(*pool, {.scanSlots = 2, .chunkRows = 7}), onePass(*pool, {.scanSlots = 1});
    chunked.startBuild();
    onePass.startBuild();
    ASSERT_TRUE(chunked.waitUntilIdle());
    ASSERT_TRUE(onePass.waitUntilIdle());
    raw_->exec("BEGIN");
    raw_->rows("SELECT 1 FROM records LIMIT 1");  // the shared lock: the snapshot stays put
    const std::optional<FileState> state = readFileState(raw_->get());
    int compared = 0;
    chunked.readAt(state, [&](const PunchIndex& a) {
      return onePass.readAt(state, [&](const PunchIndex& b) {
        for (const char* serial : kSerials) {
          const uint64_t ka = chunked.serialKey(serial), kb = onePass.serialKey(serial);
          std::vector<int64_t> ra, rb;
          EXPECT_EQ(a.rangeRowids(ka, INT64_MIN, INT64_MAX, ra),
                    b.rangeRowids(kb, INT64_MIN, INT64_MAX, rb));
          EXPECT_EQ(ra, rb) << serial;
          int64_t la = 0, lb = 0;
          EXPECT_EQ(a.latest(ka, &la), b.latest(kb, &lb));
          EXPECT_EQ(la, lb) << serial;
          EXPECT_EQ(a.liveRows(ka), b.liveRows(kb));
          for (const char* employee : kEmployees) {
            for (int64_t t = 95; t < 107; ++t) {
              std::vector<int64_t> da, db;
              a.duplicateCandidates(ka, chunked.employeeKey(employee), t, da);
              b.duplicateCandidates(kb, onePass.employeeKey(employee), t, db);
              EXPECT_EQ(da, db) << serial << " " << employee << " " << t;
            }
          }
          ++compared;
        }
        return true;
      });
    });
    raw_->exec("COMMIT");
    EXPECT_EQ(compared, static_cast<int>(std::size(kSerials)));
  }
}

// A terminal whose rows outgrow SQLite's in-memory sorter: ties of created_at and of the
// unix time must still come out as the statement gives them.
TEST_F(Differential, SpilledSortsAnswerAsTheStatements) {
  raw_->exec("PRAGMA cache_size = 100");
  raw_->exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 59999)"
      " INSERT INTO records (created_at, updated_at, deleted_at, serial_number,"
      " record_employee_number, record_date, record_time, record_unix_time)"
      " SELECT CASE i % 3 WHEN 0 THEN '2022-10-26 15:03:05+02:00' WHEN 1 THEN 1666789385"
      " ELSE '2022-10-26 15:03:04+02:00' END, NULL, CASE WHEN i % 11 = 0 THEN 'x' END,"
      " CASE WHEN i % 5 = 0 THEN 'B' ELSE 'A' END, printf('%d', i % 7),"
      " printf('%0200d', i), 't', 100 + i % 13 FROM n");
  store_->startIndexing();
  ASSERT_TRUE(store_->liveIndex().waitUntilIdle());
  std::mt19937 rng(7);
  compareReads(rng);
}

// A terminal whose rows lie close together in rowid order, as most do: downloads read them
// by walking their rowid range, with other terminals' rows, soft-deleted rows and rows
// without an integer time in between.
TEST_F(Differential, DenseTerminalsAnswerAsTheStatements) {
  raw_->exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999)"
      " INSERT INTO records (created_at, deleted_at, serial_number, record_employee_number,"
      " record_unix_time) SELECT '2022-10-26 15:03:05+02:00', CASE WHEN i % 17 = 0 THEN 'x' END,"
      " CASE WHEN i % 10 = 0 THEN 'B' ELSE 'A' END, i % 7,"
      " CASE WHEN i % 101 = 0 THEN NULL WHEN i % 103 = 0 THEN 'abc' ELSE 1000 + i / 3 END FROM n");
  store_->startIndexing();
  ASSERT_TRUE(store_->liveIndex().waitUntilIdle());
  const struct {
    int64_t from, to;
  } kRanges[] = {{INT64_MIN, INT64_MAX}, {1000, 2666}, {1200, 1300}, {1500, 1500}, {2600, 9999}};
  for (const char* serial : {"A", "B"}) {
    for (const auto& r : kRanges) {
      SCOPED_TRACE(std::string(serial) + " " + std::to_string(r.from) + ".." + std::to_string(r.to));
      EXPECT_EQ(ids(store_->findRecordsInRange(serial, r.from, r.to)),
                rangeByStatement(serial, r.from, r.to));
    }
  }
}

// Polls against the poll's statement on random `last_syncs` tables: several rows per serial
// number, odd stored values, velto's own inserts and updates in between, and the same after
// another program's index on the table (then the polls go the plain way).
TEST_F(Differential, RandomLastSyncsAnswerAsTheStatement) {
  const char* const kValues[] = {"100", "200", "'300'", "4.5", "NULL", "x'01'", "'abc'"};
  const char* const kSerialValues[] = {"'A'", "'a'", "'B'", "''", "7", "x'41'", "NULL"};
  const std::string kPolled[] = {"A", "a", "B", "", "7", "C"};
  auto compare = [&] {
    for (const std::string& serial : kPolled) {
      SCOPED_TRACE("serial '" + serial + "'");
      EXPECT_EQ(store_->findLastSyncTime(serial), lastSyncByStatement(serial));
    }
  };
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    ASSERT_TRUE(store_->liveIndex().waitUntilIdle() || seed == 1);
    raw_->exec("DELETE FROM last_syncs");
    for (int i = 0; i < 30; ++i) {
      raw_->exec(std::string("INSERT INTO last_syncs VALUES (") + kSerialValues[rng() % 7] + "," +
                 kValues[rng() % 7] + ")");
    }
    // The first poll finds the file changed by another program; the views catch up with it.
    (void)store_->findLastSyncTime("A");
    store_->startIndexing();
    ASSERT_TRUE(store_->liveIndex().waitUntilIdle());
    const uint64_t answered = store_->liveIndex().answers();
    compare();
    for (int round = 0; round < 6; ++round) {
      const std::string& serial = kPolled[rng() % 6];
      const int64_t t = 1000 + static_cast<int64_t>(rng() % 100);
      if (rng() % 2 == 0) {
        ASSERT_TRUE(store_->insertLastSync(LastSync{serial, t}).isOk());
      } else {
        ASSERT_TRUE(store_->updateLastSync(serial, t).isOk());
      }
      compare();
    }
    // Answered from memory throughout (velto's own writes keep it).
    EXPECT_EQ(store_->liveIndex().answers(), answered + 7 * std::size(kPolled));
  }
  raw_->exec("CREATE INDEX other_program ON last_syncs(last_sync_timestamp, serial_number)");
  (void)store_->findLastSyncTime("A");
  store_->startIndexing();
  ASSERT_TRUE(store_->liveIndex().waitUntilIdle());
  compare();
  EXPECT_EQ(store_->liveIndex().lastSyncSerials(), 0u);
}

}  // namespace
}  // namespace velto::store
