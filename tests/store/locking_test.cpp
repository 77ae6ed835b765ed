// Operations meeting a lock that another program holds beyond the busy timeout.
#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "store/views/live_index.h"
#include "store/record_store.h"
#include "store/store_fixture.h"

namespace velto::store {
namespace {

using StoreLocking = StoreTest;

TEST_F(StoreLocking, LockHeldBeyondTheTimeoutEndsFindsEarlyAndRollsBackWrites) {
  insert("SN1", "1", 100);
  // Two pooled connections that have read the schema: a find nested in a streaming scan
  // needs a second connection while the first is busy.
  ASSERT_EQ(store_->forEachRecordInRange("SN1", 0, 1000,
                                         [&](const Record&) { store_->findLatestRecord("SN1"); }),
            Store::ScanEnd::kComplete);

  raw_->exec("BEGIN EXCLUSIVE");
  std::optional<std::vector<Record>> found;
  base::Status written;
  std::thread reader([&] { found = store_->findRecordsInRange("SN1", 0, 1000); });
  std::optional<int64_t> latest = 1;
  std::thread handshake([&] { latest = store_->findLatestRecordTime("SN1"); });
  std::thread writer([&] {
    Record r;
    r.SerialNumber = "SN1";
    r.RecordUnixTime = 200;
    written = store_->insertRecord(r);
  });
  reader.join();
  handshake.join();
  writer.join();
  raw_->exec("COMMIT");

  ASSERT_TRUE(found.has_value());  // the statement started; its rows could not be read
  EXPECT_TRUE(found->empty());
  EXPECT_FALSE(latest.has_value());
  EXPECT_FALSE(written.isOk());
  EXPECT_EQ(written.message(), "database is locked");
  EXPECT_EQ(raw_->rows("SELECT record_unix_time FROM records"), std::vector<std::string>{"100"});

  auto got = messages();
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), 3u);
  const std::string kHead =
      "\r\n<T> \33[31;1msrc/store/operations.cpp:N \33[35;1mdatabase is locked"
      "\n\33[0m\33[33m[Tms] \33[34;1m[rows:0]\33[0m ";
  EXPECT_EQ(got[0].rfind(kHead + "INSERT INTO `records`", 0), 0u) << got[0];
  EXPECT_EQ(got[1], kHead +
                        "SELECT * FROM `records` WHERE (serial_number = \"SN1\" AND "
                        "record_unix_time >= 0 AND record_unix_time <= 1000) AND "
                        "`records`.`deleted_at` IS NULL ORDER BY record_unix_time ASC\n");
  // Both show the statement they stand for, whichever way velto ran them.
  EXPECT_EQ(got[2], kHead +
                        "SELECT * FROM `records` WHERE serial_number = \"SN1\" AND "
                        "`records`.`deleted_at` IS NULL ORDER BY created_at desc\n");

  // The connections are usable again once the lock is gone.
  insert("SN1", "1", 300);
  EXPECT_EQ(idsOf(*store_->findRecordsInRange("SN1", 0, 1000)), (std::vector<uint64_t>{1, 2}));
}

// A poll could answer from memory while another program holds the file locked (the file
// is unchanged), but fails as a read of the file would: the terminal is then asked for
// everything.
TEST_F(StoreLocking, LockHeldBeyondTheTimeoutFailsThePollAsAReadOfTheFile) {
  ASSERT_TRUE(store_->insertLastSync(LastSync{"SN1", 50}).isOk());
  store_->startIndexing();
  ASSERT_TRUE(store_->liveIndex().waitUntilIdle());
  ASSERT_EQ(store_->findLastSyncTime("SN1"), 50);
  raw_->exec("BEGIN EXCLUSIVE");
  EXPECT_EQ(store_->findLastSyncTime("SN1"), std::nullopt);
  raw_->exec("COMMIT");
  EXPECT_EQ(messages(),
            std::vector<std::string>{
                "\r\n<T> \33[31;1msrc/store/operations.cpp:N \33[35;1mdatabase is locked"
                "\n\33[0m\33[33m[Tms] \33[34;1m[rows:0]\33[0m "
                "SELECT * FROM `last_syncs` WHERE serial_number = \"SN1\"\n"});
  EXPECT_EQ(store_->findLastSyncTime("SN1"), 50);
}

// A lock another program takes between two slices of a download, and holds beyond the busy
// timeout, ends the download failed after the first slice's rows, with no start again; the
// console shows the statement the download stands for and the rows it gave.
TEST_F(StoreLocking, LockHeldBetweenSlicesFailsTheDownload) {
  bool locked = false;
  LiveIndexOptions options;
  options.betweenSlices = [&] {
    if (!std::exchange(locked, true)) raw_->exec("BEGIN EXCLUSIVE");
  };
  store_ = Store::openStore(path_, nullptr, &options);
  std::vector<Punch> punches;
  for (size_t i = 0; i <= Store::kDownloadSliceRows; ++i) punches.push_back(punch("1", 1000 + i));
  std::vector<bool> duplicate;
  ASSERT_TRUE(store_->storeNewPunches("SN1", punches, duplicate).isOk());
  store_->startIndexing();
  ASSERT_TRUE(store_->liveIndex().waitUntilIdle());

  size_t visited = 0;
  int restarts = 0;
  EXPECT_EQ(store_->forEachRecordInRange(
                "SN1", 0, 1000000, [&](const Record&) { ++visited; }, [&] { ++restarts; }),
            Store::ScanEnd::kFailed);
  raw_->exec("COMMIT");
  EXPECT_TRUE(locked);
  EXPECT_EQ(visited, Store::kDownloadSliceRows);
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(messages(),
            std::vector<std::string>{
                "\r\n<T> \33[31;1msrc/store/operations.cpp:N \33[35;1mdatabase is locked"
                "\n\33[0m\33[33m[Tms] \33[34;1m[rows:" +
                std::to_string(Store::kDownloadSliceRows) +
                "]\33[0m "
                "SELECT * FROM `records` WHERE (serial_number = \"SN1\" AND "
                "record_unix_time >= 0 AND record_unix_time <= 1000000) AND "
                "`records`.`deleted_at` IS NULL ORDER BY record_unix_time ASC\n"});
}

// velto's writer waiting for a long reader to finish holds the lock that keeps new readers
// out of the file; polls are still answered, from memory, and exactly (the write is not
// committed yet).
TEST_F(StoreLocking, PollsAreAnsweredWhileVeltosWriterWaitsForAReader) {
  insert("SN1", "1", 100);
  ASSERT_TRUE(store_->insertLastSync(LastSync{"SN1", 50}).isOk());
  store_->startIndexing();
  ASSERT_TRUE(store_->liveIndex().waitUntilIdle());

  raw_->exec("BEGIN");
  raw_->exec("SELECT count(*) FROM records");  // the shared lock, until COMMIT below
  std::thread writer([&] { (void)store_->updateLastSync("SN1", 75); });
  // Wait until the writer holds the pending lock: then no new reader gets in.
  RawDb probe(path_);
  sqlite3_busy_timeout(probe.get(), 0);
  for (;;) {
    const int begun = sqlite3_exec(probe.get(), "BEGIN; SELECT count(*) FROM last_syncs;",
                                   nullptr, nullptr, nullptr);
    sqlite3_exec(probe.get(), "COMMIT", nullptr, nullptr, nullptr);
    if (begun == SQLITE_BUSY) break;
    std::this_thread::yield();
  }
  const uint64_t answered = store_->liveIndex().answers();
  EXPECT_EQ(store_->findLastSyncTime("SN1"), 50);
  EXPECT_EQ(store_->findLastSyncTime("SN2"), std::nullopt);
  EXPECT_EQ(store_->liveIndex().answers(), answered + 2);
  raw_->exec("COMMIT");
  writer.join();
  EXPECT_EQ(store_->findLastSyncTime("SN1"), 75);
  EXPECT_TRUE(messages().empty());
}

}  // namespace
}  // namespace velto::store
