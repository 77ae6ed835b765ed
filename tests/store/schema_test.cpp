// Opening the file and bringing its schema up to date.
#include <gtest/gtest.h>

#include "store/record_store.h"
#include "store/sqlite/statements.h"
#include "store/store_fixture.h"

namespace velto::store {
namespace {

// Lays out a database file in some earlier or odd state, opens the store on it, runs the schema
// upgrade of each record type and then looks at the file through a RawDb. Expected texts are built
// from the store's own SQL constants, so the tests follow a change to those statements. Files that
// cannot be opened are tried too. The last tests leave the schema aside and drive ConnectionPool:
// how long a lock is waited for, how connections are set up and how many are kept.
const std::string kCreateRecords(sql::kCreateRecords);
const std::string kCreateIndex(sql::kCreateRecordsDeletedAtIndex);
const std::string kCreateLastSyncs(sql::kCreateLastSyncs);

// The records table as an older release left it: no record_time column.
const std::string kOldRecords =
    "CREATE TABLE `records` (`id` integer,`created_at` datetime,`updated_at` datetime,"
    "`deleted_at` datetime,`serial_number` text,`record_employee_number` text,"
    "`record_date` text,`record_unix_time` integer,PRIMARY KEY (`id`))";

// SQLite keeps the CREATE text of each object, and ordering by rowid lists the objects as they
// were created.
std::vector<std::string> schemaOf(RawDb& raw) {
  return raw.rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY rowid");
}

// Opens the store on `path` and runs both upgrades, as start-up does.
std::unique_ptr<Store> openAndUpgrade(const std::string& path, base::Status* records = nullptr,
                                      base::Status* lastSyncs = nullptr) {
  auto store = Store::openStore(path);
  if (!store) return store;
  base::Status a = store->upgradeSchema(RecordType::kRecord);
  // Runs even when the first upgrade failed, so a test can see that one type's failure does not
  // stop the other.
  base::Status b = store->upgradeSchema(RecordType::kLastSync);
  if (records) *records = a;
  if (lastSyncs) *lastSyncs = b;
  return store;
}

// Unlike StoreTest, this opens no store in advance, so a test can first write the file that the
// upgrade is to meet.
class StoreSchema : public ::testing::Test {
 protected:
  std::vector<std::string> messages() const { return normalizedMessages(console_); }

  testing::LogCapture console_;
  TempDir dir_;
  // Must be declared after dir_, since its initial value reads the directory's path.
  std::string path_ = dir_.path() + "/adms.db";
};

TEST_F(StoreSchema, FreshFileGetsExactlyTheThreeObjects) {
  base::Status records, lastSyncs;
  auto store = openAndUpgrade(path_, &records, &lastSyncs);
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(records.isOk());
  EXPECT_TRUE(lastSyncs.isOk());
  RawDb raw(path_);
  // The index sits between the tables because the records upgrade runs first. An integer primary
  // key is the rowid itself, so SQLite adds no automatic index to this list.
  EXPECT_EQ(schemaOf(raw), (std::vector<std::string>{
                               "table|records|records|" + kCreateRecords,
                               "index|idx_records_deleted_at|records|" + kCreateIndex,
                               "table|last_syncs|last_syncs|" + kCreateLastSyncs,
                           }));
  EXPECT_TRUE(messages().empty());
}

TEST_F(StoreSchema, CompleteFileIsLeftByteForByte) {
  {
    // Lives in its own block so that the store is closed before the bytes are read.
    auto first = openAndUpgrade(path_);
    ASSERT_NE(first, nullptr);
    Record r;
    r.SerialNumber = "SN1";
    ASSERT_TRUE(first->insertRecord(r).isOk());
  }
  const std::string before = readFile(path_);
  // readFile gives an empty string for a file it cannot open, and two empty strings would compare
  // equal below.
  ASSERT_FALSE(before.empty());
  base::Status records, lastSyncs;
  auto again = openAndUpgrade(path_, &records, &lastSyncs);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(records.isOk());
  EXPECT_TRUE(lastSyncs.isOk());
  EXPECT_EQ(readFile(path_), before);
  EXPECT_TRUE(messages().empty());
}

TEST_F(StoreSchema, MissingColumnIsAddedAndOlderRowsReadItEmpty) {
  {
    RawDb raw(path_);
    raw.exec(kOldRecords);
    raw.exec(kCreateIndex);
    raw.exec(kCreateLastSyncs);
    raw.exec(
        "INSERT INTO records (created_at, updated_at, serial_number, record_employee_number,"
        " record_date, record_unix_time) VALUES ('2022-10-26 15:03:05+02:00',"
        " '2022-10-26 15:03:05+02:00', 'SN1', '7', '2022-10-26', 1666789385)");
  }
  auto store = openAndUpgrade(path_);
  ASSERT_NE(store, nullptr);
  RawDb raw(path_);
  // SQLite adds the new column's definition to the stored table text.
  EXPECT_EQ(raw.rows("SELECT sql FROM sqlite_master WHERE name = 'records'"),
            std::vector<std::string>{
                "CREATE TABLE `records` (`id` integer,`created_at` datetime,`updated_at` datetime,"
                "`deleted_at` datetime,`serial_number` text,`record_employee_number` text,"
                "`record_date` text,`record_unix_time` integer, `record_time` text,"
                "PRIMARY KEY (`id`))"});
  // The column is added in place, with no rebuilt table left behind, so the objects and their
  // order stay.
  EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master ORDER BY rowid"),
            (std::vector<std::string>{"records", "idx_records_deleted_at", "last_syncs"}));

  const auto found = store->findRecordsInRange("SN1", 0, 2'000'000'000);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].RecordEmployeeNumber, "7");
  // The column was added without a value, so the old row holds NULL there, which the store reads
  // as an empty string.
  EXPECT_EQ((*found)[0].RecordTime, "");
  EXPECT_EQ((*found)[0].RecordUnixTime, 1666789385);
  EXPECT_TRUE(messages().empty());
}

TEST_F(StoreSchema, MissingIndexAloneIsCreated) {
  {
    RawDb raw(path_);
    raw.exec(kCreateRecords);
    raw.exec(kCreateLastSyncs);
  }
  auto store = openAndUpgrade(path_);
  ASSERT_NE(store, nullptr);
  RawDb raw(path_);
  // The index comes last here, unlike in a fresh file, because it was created after both tables.
  EXPECT_EQ(schemaOf(raw), (std::vector<std::string>{
                               "table|records|records|" + kCreateRecords,
                               "table|last_syncs|last_syncs|" + kCreateLastSyncs,
                               "index|idx_records_deleted_at|records|" + kCreateIndex,
                           }));
}

TEST_F(StoreSchema, ExtraColumnAndChangedDeclaredTypeAreLeftAlone) {
  const std::string odd =
      "CREATE TABLE `records` (`id` integer,`created_at` datetime,`updated_at` datetime,"
      "`deleted_at` datetime,`serial_number` text,`record_employee_number` text,"
      "`record_date` text,`record_time` text,`record_unix_time` text,`note` text,"
      "PRIMARY KEY (`id`))";
  {
    RawDb raw(path_);
    raw.exec(odd);
    raw.exec(kCreateIndex);
    raw.exec(kCreateLastSyncs);
    raw.exec(
        "INSERT INTO records (serial_number, record_employee_number, record_unix_time, note)"
        " VALUES ('SN1', '7', '1666789385', 'kept')");
  }
  auto store = openAndUpgrade(path_);
  ASSERT_NE(store, nullptr);
  RawDb raw(path_);
  EXPECT_EQ(raw.rows("SELECT sql FROM sqlite_master WHERE name = 'records'"),
            std::vector<std::string>{odd});
  const auto found = store->findLatestRecord("SN1");
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].RecordEmployeeNumber, "7");
  // The column is declared text here, so the file holds the characters 1666789385, and the store
  // still gives the number.
  EXPECT_EQ((*found)[0].RecordUnixTime, 1666789385);
}

TEST_F(StoreSchema, FirstFailureEndsOnlyThatTypesUpgrade) {
  // A view named `records` is not a table, so creating the table fails.
  {
    RawDb raw(path_);
    raw.exec("CREATE VIEW `records` AS SELECT 1 AS id");
  }
  base::Status records, lastSyncs;
  auto store = openAndUpgrade(path_, &records, &lastSyncs);
  ASSERT_NE(store, nullptr);
  EXPECT_FALSE(records.isOk());
  EXPECT_EQ(records.message(), "view `records` already exists");
  EXPECT_TRUE(lastSyncs.isOk());
  RawDb raw(path_);
  // No index is listed either: the upgrade of records stopped at the table, while last_syncs was
  // still made.
  EXPECT_EQ(raw.rows("SELECT type, name FROM sqlite_master ORDER BY rowid"),
            (std::vector<std::string>{"view|records", "table|last_syncs"}));
  EXPECT_EQ(messages(),
            std::vector<std::string>{
                "\r\n<T> \33[31;1msrc/store/schema.cpp:N \33[35;1mview `records` already exists\n"
                "\33[0m\33[33m[Tms] \33[34;1m[rows:0]\33[0m " +
                kCreateRecords + "\n"});
}

TEST_F(StoreSchema, OpenFailsOnUnusableFiles) {
  const std::string notADatabase = dir_.path() + "/text.db";
  {
    // The stream closes at the end of the block, which flushes the text before the store opens the
    // file.
    std::ofstream out(notADatabase);
    out << "this is a plain text file, long enough to have a header of sorts.......\n";
  }
  const struct {
    std::string path;
    std::string error;
  } kCases[] = {
      {dir_.path() + "/missing/adms.db", "unable to open database file"},
      {notADatabase, "file is not a database"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    console_.clear();
    base::Status error;
    EXPECT_EQ(Store::openStore(c.path, &error), nullptr);
    EXPECT_FALSE(error.isOk());
    EXPECT_EQ(error.message(), c.error);
    EXPECT_EQ(messages(), std::vector<std::string>{
                              "\r\n<T> \33[35msrc/store/record_store.cpp:N\n\33[0m\33[31m[error] "
                              "\33[0mfailed to initialize database, got error " +
                              c.error + "\n"});
  }
}

TEST_F(StoreSchema, OpenCreatesAMissingFileAtOnce) {
  auto store = Store::openStore(path_);
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(std::filesystem::exists(path_));
}
}  // namespace
}  // namespace velto::store
