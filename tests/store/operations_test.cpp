// The seven store operations and the streaming range query on a real file.
#include <gtest/gtest.h>

#include <regex>

#include "base/clock.h"
#include "base/zoned_time.h"
#include "store/record_store.h"
#include "store/store_fixture.h"
#include "support/scoped_tz.h"

namespace velto::store {
namespace {

// Midnight below plus 46,985 seconds (13 h, 3 min, 5 s). At +02:00 the same moment reads 15:03:05,
// the time of day most tests write.
constexpr int64_t k20221026_130305 = 1666789385;  // 2022-10-26 13:03:05 UTC
constexpr int64_t k20221026 = 1666742400;         // 2022-10-26 00:00:00 UTC

using StoreOperations = StoreTest;

// Inserts one record under each zone and reads the row back with plain SQL, so the stored text and
// types are checked without the store's own reading code.
TEST_F(StoreOperations, InsertRecordWritesTheStoredForms) {
  const struct {
    const char* tz;
    int32_t offset;
    const char* suffix;
  } kCases[] = {{testing::kUtc, 0, "+00:00"}, {testing::kUtcPlus2, 7200, "+02:00"}};
  // Both zones write to the same table, so the ids run on: 1 for the first case, 2 for the second.
  uint64_t expectedId = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tz);
    // Must be set before the insert, because the created time takes its offset from the local
    // zone: 7200 seconds in the second case.
    testing::ScopedTz tz(c.tz);
    // The insert reads the clock itself, so its time can only be pinned between two readings taken
    // around it.
    const int64_t before = base::nowUnix();
    // Date, time and Unix time are passed separately and stored as given: the time stays 15:03:05
    // under UTC too, where the Unix time means 13:03:05.
    const Record r = insert("", "0042", k20221026_130305, "2022-10-26", "15:03:05");
    const int64_t after = base::nowUnix();
    EXPECT_EQ(r.ID, ++expectedId);
    EXPECT_EQ(r.CreatedAt, r.UpdatedAt);
    EXPECT_EQ(r.CreatedAt.offsetSeconds, c.offset);
    EXPECT_GE(r.CreatedAt.unixSeconds, before);
    EXPECT_LE(r.CreatedAt.unixSeconds, after);

    // typeof tells a NULL from an empty string: the missing deletion time must be null, while the
    // empty serial must be text.
    const auto row = raw_->rows(
        "SELECT id, created_at, updated_at, typeof(deleted_at), typeof(serial_number),"
        " serial_number, record_employee_number, record_date, record_time,"
        " typeof(record_unix_time), record_unix_time FROM records WHERE id = " +
        std::to_string(r.ID));
    const std::string created = base::formatStoreTime(r.CreatedAt);
    // The fraction is optional and may not end in a zero: .5 passes, .50 and a bare point don't.
    // The plus sign is escaped because it is an operator in a regex.
    EXPECT_TRUE(std::regex_match(
        created,
        std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d*[1-9])?)" +
                   std::string(c.suffix == std::string("+00:00") ? "\\+00:00" : "\\+02:00"))))
        << created;
    // The two bars after "text" enclose the empty serial, and 0042 must keep its leading zeros.
    EXPECT_EQ(row, std::vector<std::string>{std::to_string(r.ID) + "|" + created + "|" + created +
                                            "|null|text||0042|2022-10-26|15:03:05|integer|" +
                                            std::to_string(k20221026_130305)});
  }
}

TEST_F(StoreOperations, StoredTimesReadBackInTheirOwnZone) {
  // Text keeps its written offset, and text without one reads as UTC. For example, 15:03:05.5 at
  // -01:30 is 16:33:05.5 UTC, 12,600 seconds after 13:03:05. Integers read as seconds or, as
  // 1666789385500 shows, as milliseconds: 1666789385 seconds and 500,000,000 nanoseconds. The
  // large negative integer stays in seconds.
  const struct {
    const char* stored;  // SQL literal
    // Unix seconds, nanoseconds and offset in seconds. The empty value is what NULL and unreadable
    // text give: the find still succeeds and returns the row.
    base::ZonedTime expected;
  } kCases[] = {
      {"'2022-10-26 15:03:05.5+02:00'", {k20221026_130305, 500'000'000, 7200}},
      {"'2022-10-26T15:03:05.5-01:30'", {k20221026_130305 + 12600, 500'000'000, -5400}},
      {"'2022-10-26 13:03:05+00:00'", {k20221026_130305, 0, 0}},
      {"'2022-10-26T13:03:05Z'", {k20221026_130305, 0, 0}},
      {"'2022-10-26 13:03:05.123456789'", {k20221026_130305, 123'456'789, 0}},
      {"'2022-10-26T13:03:05.25'", {k20221026_130305, 250'000'000, 0}},
      {"'2022-10-26 13:03'", {k20221026_130305 - 5, 0, 0}},
      {"'2022-10-26T13:03'", {k20221026_130305 - 5, 0, 0}},
      {"'2022-10-26'", {k20221026, 0, 0}},
      {"'yesterday'", {}},
      {"NULL", {}},
      {"1666789385", {k20221026_130305, 0, 0}},
      {"1666789385000", {k20221026_130305, 0, 0}},
      {"1666789385500", {k20221026_130305, 500'000'000, 0}},
      {"-1000000000000", {-1'000'000'000'000, 0, 0}},
  };
  // Under a UTC local zone a conversion would go unnoticed; here it would turn the offset 0 of the
  // "Z" case into 7200.
  testing::ScopedTz tz(testing::kUtcPlus2);  // read-back never converts to the local zone
  int serial = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored);
    // A serial of its own for each case (T1, T2 and so on) makes the find return just the row
    // inserted in this round.
    const std::string sn = "T" + std::to_string(++serial);
    // The literal is pasted in with its own quotes, so that NULL and the integers reach SQLite as
    // such and not as text.
    raw_->exec("INSERT INTO records (created_at, serial_number) VALUES (" + std::string(c.stored) +
               ", '" + sn + "')");
    const auto found = store_->findLatestRecord(sn);
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].CreatedAt, c.expected);
  }
}

// A row written by another program may fill in the serial alone. It still counts as live, since
// its deleted_at is NULL, and only DeletedAt keeps the difference between NULL and a value.
TEST_F(StoreOperations, NullColumnsReadAsEmptyValues) {
  raw_->exec("INSERT INTO records (serial_number) VALUES ('SN1')");
  const auto found = store_->findLatestRecord("SN1");
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  const Record& r = (*found)[0];
  EXPECT_EQ(r.ID, 1u);
  EXPECT_EQ(r.CreatedAt, base::ZonedTime{});
  EXPECT_EQ(r.UpdatedAt, base::ZonedTime{});
  EXPECT_FALSE(r.DeletedAt.has_value());
  EXPECT_EQ(r.RecordEmployeeNumber, "");
  EXPECT_EQ(r.RecordDate, "");
  EXPECT_EQ(r.RecordTime, "");
  EXPECT_EQ(r.RecordUnixTime, 0);
}

TEST_F(StoreOperations, RecordFindsSeeOnlyLiveRowsOfTheirSerial) {
  insert("SN1", "1", 100);  // id 1
  insert("SN1", "1", 200);  // id 2, soft-deleted below
  insert("SN1", "2", 200);  // id 3
  insert("SN1", "1", 300);  // id 4
  insert("sn1", "1", 200);  // id 5: serials differ in case
  insert("", "1", 200);     // id 6: empty serial
  // Created times set by hand so that "latest" has a fixed answer.
  raw_->exec("UPDATE records SET created_at = '2022-10-26 15:03:0' || id || '+02:00'");
  // Soft deletion hides row 2 from the finds but leaves it in the table, so its id stays taken.
  raw_->exec("UPDATE records SET deleted_at = '2022-10-27 00:00:00+02:00' WHERE id = 2");

  const auto latest = store_->findLatestRecord("SN1");
  ASSERT_TRUE(latest.has_value());
  // The seconds of the created times equal the ids, so newest first gives 4, 3, 1; row 2 is
  // deleted, and 5 and 6 have other serials.
  EXPECT_EQ(idsOf(*latest), (std::vector<uint64_t>{4, 3, 1}));
  // An empty serial (even one without a data pointer) matches the rows stored with one.
  EXPECT_EQ(idsOf(store_->findLatestRecord(std::string_view()).value()),
            std::vector<uint64_t>{6});

  // All three values must match, and employee numbers compare as text: "01" doesn't find the punch
  // of "1" at 100.
  const struct {
    const char* serial;
    const char* employee;
    int64_t unixTime;
    std::vector<uint64_t> ids;
  } kDuplicates[] = {
      {"SN1", "1", 200, {}},  // its only match is deleted
      {"SN1", "2", 200, {3}}, {"sn1", "1", 200, {5}}, {"", "1", 200, {6}}, {"SN1", "01", 100, {}},
  };
  for (const auto& c : kDuplicates) {
    SCOPED_TRACE(std::string(c.serial) + "/" + c.employee);
    const auto found = store_->findDuplicateRecords(c.serial, c.employee, c.unixTime);
    // No match is an empty list; a missing list is kept for a statement that failed.
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(idsOf(*found), c.ids);
  }

  // Both ends belong to the range: 100..300 finds the punches at 100 and 300, 101..299 only the
  // one at 200. A reversed range is empty, not an error.
  const struct {
    int64_t from, to;
    std::vector<uint64_t> ids;
  } kRanges[] = {
      {100, 300, {1, 3, 4}}, {200, 200, {3}}, {101, 299, {3}}, {300, 100, {}}, {301, 400, {}},
  };
  for (const auto& c : kRanges) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
    const auto found = store_->findRecordsInRange("SN1", c.from, c.to);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(idsOf(*found), c.ids);

    std::vector<Record> streamed;
    // The streaming query must hand over the same rows in the same order as the list, and an empty
    // range also ends as complete.
    EXPECT_EQ(store_->forEachRecordInRange("SN1", c.from, c.to,
                                           [&](const Record& r) { streamed.push_back(r); }),
              Store::ScanEnd::kComplete);
    // Has to stop the test on a mismatch, because the loop below indexes both lists by one size.
    ASSERT_EQ(streamed.size(), found->size());
    for (size_t i = 0; i < streamed.size(); ++i) {
      EXPECT_EQ(streamed[i].ID, (*found)[i].ID);
      EXPECT_EQ(streamed[i].CreatedAt, (*found)[i].CreatedAt);
      EXPECT_EQ(streamed[i].RecordEmployeeNumber, (*found)[i].RecordEmployeeNumber);
      EXPECT_EQ(streamed[i].RecordUnixTime, (*found)[i].RecordUnixTime);
    }
  }

  // The deleted punch can be stored again, and is then found.
  const Record again = insert("SN1", "1", 200);
  EXPECT_EQ(again.ID, 7u);
  // The same search was empty above; now it finds the new row 7 and still not the deleted row 2.
  EXPECT_EQ(idsOf(*store_->findDuplicateRecords("SN1", "1", 200)), std::vector<uint64_t>{7});
  // Finding nothing is no failure, so none of the empty results above may leave a message.
  EXPECT_TRUE(messages().empty());
}

// A serial may have several rows: an insert adds one beside the old, and an update changes them
// all.
TEST_F(StoreOperations, LastSyncRowsOfOneSerialAreAllReadAndUpdated) {
  ASSERT_TRUE(store_->insertLastSync(LastSync{"SN1", 100}).isOk());
  ASSERT_TRUE(store_->insertLastSync(LastSync{"SN2", 150}).isOk());
  ASSERT_TRUE(store_->insertLastSync(LastSync{"SN1", 200}).isOk());

  // Returns the rows as "serial=time" for comparing. A failed find is reported by EXPECT and then
  // read as an empty list, since gtest's ASSERT can't be used in a function that returns a value.
  auto values = [&](std::string_view sn) {
    std::vector<std::string> out;
    const auto found = store_->findLastSync(sn);
    EXPECT_TRUE(found.has_value());
    for (const LastSync& s : found.value_or(std::vector<LastSync>{})) {
      out.push_back(s.SerialNumber + "=" + std::to_string(s.LastSyncTimestamp));
    }
    return out;
  };
  EXPECT_EQ(values("SN1"), (std::vector<std::string>{"SN1=100", "SN1=200"}));

  ASSERT_TRUE(store_->updateLastSync("SN1", 300).isOk());
  EXPECT_EQ(values("SN1"), (std::vector<std::string>{"SN1=300", "SN1=300"}));
  EXPECT_EQ(values("SN2"), std::vector<std::string>{"SN2=150"});

  // An update that matches no row succeeds without adding one, and must leave the file's bytes as
  // they were.
  const std::string before = readFile(path_);
  ASSERT_TRUE(store_->updateLastSync("SN3", 400).isOk());
  EXPECT_TRUE(values("SN3").empty());
  EXPECT_EQ(readFile(path_), before);
  EXPECT_EQ(raw_->rows("SELECT count(*) FROM last_syncs"), std::vector<std::string>{"3"});
  EXPECT_TRUE(messages().empty());
}

// Each of the eight calls must report its failure to the caller in its own form and leave one
// message, in the order of the calls.
TEST_F(StoreOperations, MissingTableGivesNoListAndAFailedStatementMessage) {
  raw_->exec("DROP TABLE records");
  raw_->exec("DROP TABLE last_syncs");

  // The quote inside the serial shows up in the first message with a backslash before it.
  EXPECT_FALSE(store_->findLatestRecord("S\"N").has_value());
  EXPECT_FALSE(store_->findDuplicateRecords("SN1", "7", 5).has_value());
  EXPECT_FALSE(store_->findRecordsInRange("SN1", -1, 2).has_value());
  // kNotStarted sets a statement that couldn't run apart from a scan that ran and found no rows,
  // which is kComplete.
  EXPECT_EQ(store_->forEachRecordInRange("SN1", 1, 2, [](const Record&) {}),
            Store::ScanEnd::kNotStarted);
  EXPECT_FALSE(store_->findLastSync("SN1").has_value());
  Record r;
  r.SerialNumber = "SN1";
  const base::Status inserted = store_->insertRecord(r);
  EXPECT_FALSE(inserted.isOk());
  EXPECT_EQ(inserted.message(), "no such table: records");
  // A failed insert leaves the record's id at 0.
  EXPECT_EQ(r.ID, 0u);
  EXPECT_FALSE(store_->insertLastSync(LastSync{"SN1", 1}).isOk());
  EXPECT_FALSE(store_->updateLastSync("SN1", 1).isOk());

  // The \33 sequences are terminal colours: red for the source place, magenta for the error, then
  // yellow and blue in kMid for the duration and the row count.
  const std::string kHead = "\r\n<T> \33[31;1msrc/store/operations.cpp:N \33[35;1m";
  const std::string kMid = "\n\33[0m\33[33m[Tms] \33[34;1m[rows:0]\33[0m ";
  const auto got = messages();
  // Must hold before the messages are indexed. got[3] belongs to the streaming query, so those
  // about last_syncs begin at got[4], with the record insert between them at got[5].
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[0], kHead + "no such table: records" + kMid +
                        "SELECT * FROM `records` WHERE serial_number = \"S\\\"N\" AND "
                        "`records`.`deleted_at` IS NULL ORDER BY created_at desc\n");
  EXPECT_EQ(got[1], kHead + "no such table: records" + kMid +
                        "SELECT * FROM `records` WHERE (serial_number = \"SN1\" AND "
                        "record_employee_number = \"7\" AND record_unix_time = 5) AND "
                        "`records`.`deleted_at` IS NULL\n");
  EXPECT_EQ(got[2], kHead + "no such table: records" + kMid +
                        "SELECT * FROM `records` WHERE (serial_number = \"SN1\" AND "
                        "record_unix_time >= -1 AND record_unix_time <= 2) AND "
                        "`records`.`deleted_at` IS NULL ORDER BY record_unix_time ASC\n");
  EXPECT_EQ(got[4], kHead + "no such table: last_syncs" + kMid +
                        "SELECT * FROM `last_syncs` WHERE serial_number = \"SN1\"\n");
  // The insert shows the current time twice; it is replaced by <now> for comparing.
  EXPECT_EQ(std::regex_replace(got[5], std::regex(R"("\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)?")"),
                               "<now>"),
            kHead + "no such table: records" + kMid +
                "INSERT INTO `records` (`created_at`,`updated_at`,`deleted_at`,`serial_number`,"
                "`record_employee_number`,`record_date`,`record_time`,`record_unix_time`) VALUES "
                "(<now>,<now>,NULL,\"SN1\",\"\",\"\",\"\",0)\n");
  // This table has no created or updated time, so the text can be compared as it is.
  EXPECT_EQ(got[6], kHead + "no such table: last_syncs" + kMid +
                        "INSERT INTO `last_syncs` (`serial_number`,`last_sync_timestamp`) VALUES "
                        "(\"SN1\",1)\n");
  EXPECT_EQ(got[7], kHead + "no such table: last_syncs" + kMid +
                        "UPDATE `last_syncs` SET `last_sync_timestamp`=1 WHERE serial_number = "
                        "\"SN1\"\n");
}

}  // namespace
}  // namespace velto::store
