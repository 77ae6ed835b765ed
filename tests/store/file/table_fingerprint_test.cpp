// Fingerprints of adms.db's tables taken before and after another program's change: every
// row that differs lies in the ranges the comparison gives, for every kind of change, and
// small changes give small ranges. Malformed pages never pass as a fingerprint.
#include "store/file/file_fingerprint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

#include "store/file/file_state.h"
#include "store/store_fixture.h"
#include "store/file/table_changes.h"

namespace velto::store {
namespace {

// What one snapshot holds: the fingerprint, and every row read with SQL for the check.
struct Snapshot {
  FileFingerprint print;
  std::map<int64_t, std::string> records, lastSyncs;  // rowid -> the row's values
};

bool inRanges(const std::vector<RowidRange>& ranges, int64_t rowid) {
  for (const RowidRange& r : ranges) {
    if (r.first <= rowid && rowid <= r.last) return true;
  }
  return false;
}

// Every rowid whose row differs between the snapshots (or exists in one only) must lie in
// `ranges`. Gives how many rows differ.
int expectCovered(const std::map<int64_t, std::string>& before,
                  const std::map<int64_t, std::string>& after,
                  const std::vector<RowidRange>& ranges) {
  int differing = 0;
  auto check = [&](int64_t rowid) {
    const auto a = before.find(rowid), b = after.find(rowid);
    const bool same = a != before.end() && b != after.end() && a->second == b->second;
    if (same) return;
    ++differing;
    EXPECT_TRUE(inRanges(ranges, rowid)) << "rowid " << rowid << " changed outside the ranges";
  };
  for (const auto& [rowid, row] : before) check(rowid);
  for (const auto& [rowid, row] : after) {
    if (!before.contains(rowid)) check(rowid);
  }
  return differing;
}

class TableFingerprintTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    reader_ = std::make_unique<RawDb>(path_);
  }

  // Starts again on a new adms.db.
  void fresh() {
    reader_.reset();
    raw_.reset();
    store_.reset();
    std::filesystem::remove(path_);
    SetUp();
  }

  // `count` rows of 20 terminals; every 97th soft-deleted, every 500th with an employee
  // number long enough to continue on overflow pages.
  void fill(int count) {
    raw_->exec("BEGIN");
    for (int i = 0; i < count; ++i) {
      const std::string employee =
          i % 500 == 7 ? std::string(6000, char('a' + i % 26)) : std::to_string(1 + i % 50);
      raw_->exec(
          "INSERT INTO records (created_at, updated_at, deleted_at, serial_number,"
          " record_employee_number, record_date, record_time, record_unix_time) VALUES ("
          "'2024-01-01 00:00:00+00:00', '2024-01-01 00:00:00+00:00', " +
          std::string(i % 97 == 5 ? "'2024-02-01 00:00:00+00:00'" : "NULL") + ", 'SN" +
          std::to_string(i % 20) + "', '" + employee + "', '2024-01-01', '00:00:00', " +
          std::to_string(1704067200 + i * 60) + ")");
    }
    for (int t = 0; t < 20; ++t) {
      raw_->exec("INSERT INTO last_syncs VALUES ('SN" + std::to_string(t) + "', 1704067200)");
    }
    raw_->exec("COMMIT");
  }

  Snapshot snapshot() {
    Snapshot s;
    EXPECT_EQ(beginRead(reader_->get()), SQLITE_OK);
    auto print = fingerprintFile(reader_->get(), hasher_);
    EXPECT_TRUE(print.has_value());
    if (print) s.print = std::move(*print);
    for (const std::string& row : reader_->rows("SELECT rowid, * FROM records")) {
      s.records[std::stoll(row)] = row;
    }
    for (const std::string& row : reader_->rows("SELECT rowid, * FROM last_syncs")) {
      s.lastSyncs[std::stoll(row)] = row;
    }
    reader_->exec("COMMIT");
    return s;
  }

  // Checks the comparison of two snapshots: rows that differ lie in the ranges, unless
  // the table is to be read whole. Gives the cost it decides for `records`.
  ChangeCost compare(const Snapshot& before, const Snapshot& after, bool lastSyncsChanged) {
    const FileChanges files = compareFiles(before.print, after.print);
    EXPECT_EQ(after.print.records.rows, after.records.size());
    if (files.recordsCost != ChangeCost::kWhole) {
      expectCovered(before.records, after.records, files.records.ranges);
    }
    if (files.lastSyncsCost != ChangeCost::kWhole) {
      expectCovered(before.lastSyncs, after.lastSyncs, files.lastSyncs.ranges);
    }
    EXPECT_EQ(files.lastSyncsCost != ChangeCost::kNothing, lastSyncsChanged);
    return files.recordsCost;
  }

  PageHasher hasher_{0x5eed};
  std::unique_ptr<RawDb> reader_;
};

TEST_F(TableFingerprintTest, EachKindOfChangeIsFoundAtItsCost) {
  const struct {
    const char* name;
    std::string sql;  // run by another connection between the two snapshots
    ChangeCost cost;
    bool lastSyncs;
  } kCases[] = {
      {"soft delete of one punch",
       "UPDATE records SET deleted_at = '2024-03-01 00:00:00+00:00' WHERE id = 1500",
       ChangeCost::kRanges, false},
      {"restore of a soft-deleted punch", "UPDATE records SET deleted_at = NULL WHERE id = 976",
       ChangeCost::kRanges, false},
      {"soft delete of twenty punches",
       "UPDATE records SET deleted_at = '2024-03-01' WHERE id BETWEEN 3000 AND 3019",
       ChangeCost::kRanges, false},
      {"delete of rows apart", "DELETE FROM records WHERE id IN (10, 9000, 19000)",
       ChangeCost::kRanges, false},
      {"insert at the end",
       "INSERT INTO records (serial_number, record_employee_number, record_unix_time)"
       " VALUES ('SN1', '1', 5)",
       ChangeCost::kRanges, false},
      {"insert with a reused id",
       "DELETE FROM records WHERE id = 20000; INSERT INTO records (serial_number,"
       " record_employee_number, record_unix_time) VALUES ('SN9', '9', 9)",
       ChangeCost::kRanges, false},
      {"insert into a gap",
       "DELETE FROM records WHERE id = 700; INSERT INTO records (id, serial_number) VALUES (700,"
       " 'SN3')",
       ChangeCost::kRanges, false},
      {"serial number changed", "UPDATE records SET serial_number = 'SN7' WHERE id = 4321",
       ChangeCost::kRanges, false},
      {"punch time changed", "UPDATE records SET record_unix_time = 7 WHERE id = 12345",
       ChangeCost::kRanges, false},
      {"employee number changed, same length",
       "UPDATE records SET record_employee_number = '49' WHERE id = 6060", ChangeCost::kRanges,
       false},
      {"long employee number changed within its overflow pages",
       "UPDATE records SET record_employee_number = substr(record_employee_number, 1, 5000) ||"
       " printf('%.1000c', 'z') WHERE id = 508",
       ChangeCost::kRanges, false},
      {"an update that changes nothing",
       "UPDATE records SET serial_number = serial_number WHERE id = 50", ChangeCost::kNothing,
       false},
      {"last_syncs edited",
       "UPDATE last_syncs SET last_sync_timestamp = 1 WHERE serial_number = 'SN4'",
       ChangeCost::kNothing, true},
      {"last_syncs row added", "INSERT INTO last_syncs VALUES ('SN99', 5)", ChangeCost::kNothing,
       true},
      {"last_syncs row deleted", "DELETE FROM last_syncs WHERE serial_number = 'SN0'",
       ChangeCost::kNothing, true},
      {"mass soft delete", "UPDATE records SET deleted_at = '2024-03-01' WHERE id % 3 = 0",
       ChangeCost::kWhole, false},
      {"every serial number changed", "UPDATE records SET serial_number = 'X' || serial_number",
       ChangeCost::kWhole, false},
      // VACUUM moves the schema cookie too: both tables are read whole.
      {"vacuum", "VACUUM", ChangeCost::kWhole, true},
      // Not a byte of a leaf changes, yet every row reads differently.
      {"a column renamed and another made under its name",
       "ALTER TABLE records RENAME COLUMN record_unix_time TO old_time;"
       " ALTER TABLE records ADD COLUMN record_unix_time integer",
       ChangeCost::kWhole, true},
      {"a column added", "ALTER TABLE records ADD COLUMN note text", ChangeCost::kWhole, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fresh();
    fill(20000);
    const Snapshot before = snapshot();
    RawDb other(path_);
    other.exec(c.sql);
    const Snapshot after = snapshot();
    // A write that changes nothing leaves the file, counter included, as it was.
    EXPECT_EQ(before.print.changeCounter != after.print.changeCounter,
              c.cost != ChangeCost::kNothing || c.lastSyncs);
    EXPECT_EQ(compare(before, after, c.lastSyncs), c.cost);
  }
}

TEST_F(TableFingerprintTest, RestoredBackupOfOtherContentsIsReadWhole) {
  fill(20000);
  const Snapshot before = snapshot();
  {
    RawDb backup(dir_.path() + "/backup.db");
    backup.exec(
        "CREATE TABLE `records` (`id` integer,`created_at` datetime,`updated_at` datetime,"
        "`deleted_at` datetime,`serial_number` text,`record_employee_number` text,"
        "`record_date` text,`record_time` text,`record_unix_time` integer,PRIMARY KEY (`id`));"
        "CREATE TABLE `last_syncs` (`serial_number` text,`last_sync_timestamp` integer);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 15000)"
        " INSERT INTO records (id, serial_number, record_employee_number, record_unix_time)"
        " SELECT i, 'B' || (i % 7), 'e', i FROM n;");
    sqlite3_backup* b = sqlite3_backup_init(raw_->get(), "main", backup.get(), "main");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(sqlite3_backup_step(b, -1), SQLITE_DONE);
    sqlite3_backup_finish(b);
  }
  const Snapshot after = snapshot();
  EXPECT_EQ(compare(before, after, true), ChangeCost::kWhole);
}

// Random changes of every kind, a few at a time, by another connection: the rows that
// differ always lie in the ranges.
TEST_F(TableFingerprintTest, RandomChangesAreAlwaysCovered) {
  for (unsigned seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    fresh();
    fill(6000);
    Snapshot before = snapshot();
    int64_t nextId = 6001;
    for (int round = 0; round < 80; ++round) {
      const int changes = 1 + int(rng() % 3);
      raw_->exec("BEGIN");
      for (int k = 0; k < changes; ++k) {
        const std::string id = std::to_string(1 + rng() % (nextId - 1));
        switch (rng() % 10) {
          case 0:
            raw_->exec("UPDATE records SET deleted_at = '2024-05-05' WHERE id = " + id);
            break;
          case 1:
            raw_->exec("UPDATE records SET deleted_at = NULL WHERE id = " + id);
            break;
          case 2:
            raw_->exec("DELETE FROM records WHERE id = " + id);
            break;
          case 3:
            raw_->exec(
                "INSERT INTO records (serial_number, record_employee_number,"
                " record_unix_time) VALUES ('SN" +
                std::to_string(rng() % 20) + "', '3', " + std::to_string(rng() % 100000) + ")");
            ++nextId;
            break;
          case 4:  // a reused or a gap's id
            raw_->exec(
                "INSERT OR REPLACE INTO records (id, serial_number, record_unix_time)"
                " VALUES (" +
                id + ", 'SN" + std::to_string(rng() % 20) + "', 1)");
            break;
          case 5:
            raw_->exec("UPDATE records SET serial_number = 'SN" + std::to_string(rng() % 20) +
                       "' WHERE id = " + id);
            break;
          case 6:
            raw_->exec("UPDATE records SET record_unix_time = " + std::to_string(rng() % 1000) +
                       " WHERE id = " + id);
            break;
          case 7:  // a long text: overflow pages come and go, or only their bytes change
            if (rng() % 2 == 0) {
              raw_->exec("UPDATE records SET record_employee_number = printf('%." +
                         std::to_string(rng() % 9000) + "c', 'q') WHERE id = " + id);
            } else {
              raw_->exec(
                  "UPDATE records SET record_employee_number ="
                  " substr(record_employee_number, 1, length(record_employee_number) - 1)"
                  " || char(65 + abs(random()) % 26) WHERE id IN (SELECT id FROM records"
                  " WHERE length(record_employee_number) > 5000 ORDER BY random() LIMIT 1)");
            }
            break;
          case 8:
            raw_->exec("UPDATE last_syncs SET last_sync_timestamp = " + std::to_string(rng()) +
                       " WHERE serial_number = 'SN" + std::to_string(rng() % 20) + "'");
            break;
          default:
            raw_->exec("INSERT INTO last_syncs VALUES ('SN" + std::to_string(rng() % 40) + "', 2)");
            break;
        }
      }
      raw_->exec("COMMIT");
      const Snapshot after = snapshot();
      SCOPED_TRACE("round " + std::to_string(round));
      const TableChanges records = compareFingerprints(before.print.records, after.print.records);
      const int differing = expectCovered(before.records, after.records, records.ranges);
      // A few rows changed: a few leaves of each side. Balancing a page after a change
      // rewrites up to three neighbouring leaves, before and after.
      EXPECT_LE(records.leavesBefore + records.leavesAfter, 8u * differing + 2);
      ASSERT_TRUE(before.print.lastSyncs && after.print.lastSyncs);
      expectCovered(before.lastSyncs, after.lastSyncs,
                    compareFingerprints(*before.print.lastSyncs, *after.print.lastSyncs).ranges);
      before = after;
    }
  }
}

// A walk read in pieces gives what one walk gives, pausing between rounds of reading as often as
// its pacing says; a pause that gives up, or a first stretch past with no pause, gives nothing.
TEST_F(TableFingerprintTest, AWalkInPiecesGivesWhatOneWalkGives) {
  fill(10000);
  raw_->exec("INSERT INTO last_syncs (serial_number, last_sync_timestamp) VALUES ('SN1', 5)");
  ASSERT_EQ(beginRead(reader_->get()), SQLITE_OK);
  const std::optional<FileFingerprint> whole = fingerprintFile(reader_->get(), hasher_);
  ASSERT_TRUE(whole);
  int pauses = 0;
  WalkPacing everyRun{.first = {}, .piece = {}, .pause = [&] { return ++pauses > 0; }};
  const std::optional<FileFingerprint> pieces = fingerprintFile(reader_->get(), hasher_, everyRun);
  ASSERT_TRUE(pieces);
  EXPECT_GT(pauses, 1);
  const auto same = [](const TableFingerprint& a, const TableFingerprint& b) {
    if (a.rows != b.rows || a.maxRowid != b.maxRowid || a.leaves.size() != b.leaves.size()) {
      return false;
    }
    for (size_t i = 0; i < a.leaves.size(); ++i) {
      if (a.leaves[i].firstRowid != b.leaves[i].firstRowid || a.leaves[i].hash != b.leaves[i].hash) {
        return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(same(whole->records, pieces->records));
  ASSERT_TRUE(whole->lastSyncs && pieces->lastSyncs);
  EXPECT_TRUE(same(*whole->lastSyncs, *pieces->lastSyncs));
  EXPECT_EQ(whole->changeCounter, pieces->changeCounter);

  // Helper connections read shares of the leaves, each in a transaction of its own.
  std::vector<std::unique_ptr<RawDb>> crew;
  std::vector<sqlite3*> helpers;
  for (int i = 0; i < 3; ++i) {
    crew.push_back(std::make_unique<RawDb>(path_));
    sqlite3_busy_timeout(crew.back()->get(), 0);
    helpers.push_back(crew.back()->get());
  }
  pauses = 0;
  const std::optional<FileFingerprint> team =
      fingerprintFile(reader_->get(), hasher_, everyRun, helpers);
  ASSERT_TRUE(team);
  EXPECT_GT(pauses, 0);
  EXPECT_TRUE(same(whole->records, team->records));
  for (sqlite3* h : helpers) EXPECT_EQ(sqlite3_txn_state(h, "main"), SQLITE_TXN_NONE);

  pauses = 0;
  WalkPacing givesUp{.first = {}, .piece = {}, .pause = [&] { return ++pauses < 3; }};
  EXPECT_FALSE(fingerprintFile(reader_->get(), hasher_, givesUp));
  EXPECT_EQ(pauses, 3);
  EXPECT_FALSE(fingerprintFile(reader_->get(), hasher_, WalkPacing{.first = {}, .piece = {}, .pause = nullptr}));
  reader_->exec("COMMIT");
}

// A walk whose pauses end the read transaction and begin another, as a paced catch-up's do:
// the header fields and `last_syncs` are those of the last piece's transaction, and a schema
// changed by another program between two pieces gives nothing.
TEST_F(TableFingerprintTest, TheRestIsReadInTheLastPiecesTransaction) {
  fill(10000);
  const struct {
    const char* what;
    const char* between;  // another program's change after the first piece
    bool gives;
  } kCases[] = {
      {"a last_syncs row changed", "UPDATE last_syncs SET last_sync_timestamp = 1", true},
      {"a table created", "CREATE TABLE other (a)", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    int pauses = 0;
    WalkPacing newTransactions{.first = {}, .piece = {}, .pause = [&] {
                                 reader_->exec("COMMIT");
                                 if (++pauses == 1) raw_->exec(c.between);
                                 return beginRead(reader_->get()) == SQLITE_OK;
                               }};
    ASSERT_EQ(beginRead(reader_->get()), SQLITE_OK);
    const uint32_t firstCounter = readFileState(reader_->get())->changeCounter;
    const std::optional<FileFingerprint> print =
        fingerprintFile(reader_->get(), hasher_, newTransactions);
    EXPECT_GT(pauses, 1);
    ASSERT_EQ(print.has_value(), c.gives);
    if (print) {
      EXPECT_NE(print->changeCounter, firstCounter);
      EXPECT_EQ(print->changeCounter, readFileState(reader_->get())->changeCounter);
      ASSERT_TRUE(print->lastSyncs);
      EXPECT_EQ(print->lastSyncs->rows, 20u);
    }
    reader_->exec("COMMIT");
  }
}

// A `last_syncs` whose pages do not form a table gives no fingerprint, though `records` is
// well-formed.
TEST_F(TableFingerprintTest, BrokenLastSyncsGivesNoFingerprint) {
  fill(100);
  const size_t pageSize = std::stoul(raw_->rows("PRAGMA page_size")[0]);
  const size_t root =
      std::stoul(raw_->rows("SELECT rootpage FROM sqlite_schema WHERE name = 'last_syncs'")[0]);
  reader_.reset();
  raw_.reset();
  store_.reset();
  std::string bytes = readFile(path_);
  bytes[(root - 1) * pageSize] = 0x0a;  // a leaf of an index
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
  reader_ = std::make_unique<RawDb>(path_);
  ASSERT_EQ(beginRead(reader_->get()), SQLITE_OK);
  EXPECT_FALSE(fingerprintFile(reader_->get(), hasher_));
  reader_->exec("COMMIT");
}

TEST(PageHasher, EveryByteAndItsPlaceCount) {
  const PageHasher hasher(42);
  std::vector<unsigned char> page(4096);
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<unsigned char>(i * 31 + 7);
  const uint64_t h = hasher.hash(page.data(), page.size());
  EXPECT_EQ(hasher.hash(page.data(), page.size()), h);
  EXPECT_NE(PageHasher(43).hash(page.data(), page.size()), h);
  for (size_t i = 0; i < page.size(); ++i) {
    for (unsigned char bit : {1, 128}) {
      page[i] ^= bit;
      EXPECT_NE(hasher.hash(page.data(), page.size()), h) << "byte " << i;
      page[i] ^= bit;
    }
  }
  // Two 64-byte stripes swapped: the same words in other places.
  std::vector<unsigned char> swapped = page;
  std::memcpy(swapped.data(), page.data() + 64, 64);
  std::memcpy(swapped.data() + 64, page.data(), 64);
  EXPECT_NE(hasher.hash(swapped.data(), swapped.size()), h);
}

// The pages of a small file in memory, for walks over broken trees.
class MalformedTree : public TableFingerprintTest {
 protected:
  void SetUp() override {
    TableFingerprintTest::SetUp();
    fill(3000);
    raw_.reset();
    reader_.reset();
    store_.reset();
    bytes_ = readFile(path_);
    geometry_ = {4096, 4096, static_cast<uint32_t>(bytes_.size() / 4096)};
    RawDb db(path_);
    root_ = std::stoul(db.rows("SELECT rootpage FROM sqlite_schema WHERE name = 'records'")[0]);
  }

  // With `helpers` threads beside the walk's own, in takes of four leaves; those listed in
  // `unable` cannot read.
  std::optional<TableFingerprint> walk(const std::string& bytes, unsigned helpers = 0,
                                       std::vector<unsigned> unable = {}) {
    const PageReader read = [&](uint32_t first, uint32_t count, unsigned char* out) {
      std::memcpy(out, bytes.data() + size_t{first - 1} * 4096, size_t{count} * 4096);
      return true;
    };
    WalkHelpers team;
    team.count = helpers;
    team.take = 4;
    team.begin = [&](unsigned i) {
      return std::find(unable.begin(), unable.end(), i) == unable.end() ? &read : nullptr;
    };
    team.end = [](unsigned) {};
    return fingerprintTable(read, geometry_, root_, hasher_, {}, team);
  }

  unsigned char* page(std::string& bytes, uint32_t n) {
    return reinterpret_cast<unsigned char*>(bytes.data()) + size_t{n - 1} * 4096;
  }
  static void put32(unsigned char* p, uint32_t v) {
    p[0] = v >> 24, p[1] = v >> 16, p[2] = v >> 8, p[3] = v;
  }

  std::string bytes_;
  PageGeometry geometry_;
  uint32_t root_ = 0;
};

TEST_F(MalformedTree, BrokenTreesGiveNoFingerprint) {
  const auto good = walk(bytes_);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->rows, 3000u);
  ASSERT_EQ(page(bytes_, root_)[0], 0x05) << "the fixture needs an interior root";
  const struct {
    const char* name;
    std::function<void(std::string&)> breakIt;
  } kCases[] = {
      {"a child is the root again", [&](std::string& b) { put32(page(b, root_) + 8, root_); }},
      {"a child beyond the file",
       [&](std::string& b) { put32(page(b, root_) + 8, geometry_.pageCount + 1); }},
      {"a child of page number 0", [&](std::string& b) { put32(page(b, root_) + 8, 0); }},
      {"a leaf of another kind",
       [&](std::string& b) {
         page(b, (page(b, root_)[8] << 24 | page(b, root_)[9] << 16 | page(b, root_)[10] << 8 |
                  page(b, root_)[11]))[0] = 0x0a;
       }},
      {"a cell count beyond the page",
       [&](std::string& b) { page(b, root_)[3] = 0xff, page(b, root_)[4] = 0xff; }},
      {"a cell pointer beyond the page",
       [&](std::string& b) { page(b, root_)[12] = 0xff, page(b, root_)[13] = 0xf0; }},
      {"two children the same page", [&](std::string& b) {
         unsigned char* r = page(b, root_);
         const uint32_t first = r[12] << 8 | r[13], second = r[14] << 8 | r[15];
         std::memcpy(r + second, r + first, 4);
       }}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string broken = bytes_;
    c.breakIt(broken);
    EXPECT_FALSE(walk(broken).has_value());
    EXPECT_FALSE(walk(broken, 3).has_value()) << "with helpers";
  }
}

// Helpers change nothing in the result, also when some of them cannot read.
TEST_F(MalformedTree, HelpersGiveWhatOneThreadGives) {
  const auto alone = walk(bytes_);
  ASSERT_TRUE(alone.has_value());
  ASSERT_GT(alone->leaves.size(), 4u * 4) << "the fixture needs several rounds";
  for (const auto& [helpers, unable] : std::vector<std::pair<unsigned, std::vector<unsigned>>>{
           {1, {}}, {3, {}}, {3, {1}}, {2, {0, 1}}}) {
    SCOPED_TRACE(std::to_string(helpers) + " helpers, " + std::to_string(unable.size()) +
                 " unable");
    const auto team = walk(bytes_, helpers, unable);
    ASSERT_TRUE(team.has_value());
    EXPECT_EQ(team->rows, alone->rows);
    EXPECT_EQ(team->maxRowid, alone->maxRowid);
    ASSERT_EQ(team->leaves.size(), alone->leaves.size());
    for (size_t i = 0; i < team->leaves.size(); ++i) {
      EXPECT_EQ(team->leaves[i].firstRowid, alone->leaves[i].firstRowid);
      EXPECT_EQ(team->leaves[i].hash, alone->leaves[i].hash);
    }
  }
}

// Any bytes at all: the walk ends, and what it gives ascends.
TEST_F(MalformedTree, RandomCorruptionNeverPassesAsDisorder) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::string broken = bytes_;
    for (int k = 0; k < 8; ++k) broken[rng() % broken.size()] = static_cast<char>(rng());
    const auto print = walk(broken, round % 2 == 0 ? 0 : 3);
    if (!print) continue;
    for (size_t i = 1; i < print->leaves.size(); ++i) {
      EXPECT_LT(print->leaves[i - 1].firstRowid, print->leaves[i].firstRowid);
    }
  }
}

}  // namespace
}  // namespace velto::store
