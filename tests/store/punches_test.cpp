// Storing the punches of an upload once per terminal, employee and instant.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "store/file/committed_header.h"
#include "store/record_store.h"
#include "store/store_fixture.h"

namespace velto::store {
namespace {

// Runs uploads through the store and then reads the file back with raw_, the fixture's own
// connection, so what callers are told and what was written are checked separately. The tests go
// from one upload at a time to failures and then to threads. store() hands back one flag per punch
// in upload order, true for a duplicate, and expects success; the tests of failures and threads
// call storeNewPunches themselves to keep the status. Instants are small made-up numbers, while
// punch() gives each the same date and time text.
class StoreNewPunches : public StoreTest {
 protected:
  // Stores `punches` for `serial` and gives which of them were duplicates.
  std::vector<bool> store(const std::string& serial, const std::vector<Punch>& punches) {
    std::vector<bool> duplicate;
    const base::Status status = store_->storeNewPunches(serial, punches, duplicate);
    EXPECT_TRUE(status.isOk()) << status.message();
    return duplicate;
  }

  std::vector<std::string> storedRows() {
    return raw_->rows(
        "SELECT id, serial_number, record_employee_number, record_unix_time FROM records"
        " ORDER BY id");
  }
};

TEST_F(StoreNewPunches, StoresEachPunchOncePerSerialEmployeeAndInstant) {
  // The third punch repeats the first within the same upload; the fourth differs from it by its
  // instant alone, 101 against 100, and is stored.
  EXPECT_EQ(store("SN1", {punch("1", 100), punch("2", 100), punch("1", 100), punch("1", 101)}),
            (std::vector<bool>{false, false, true, false}));
  // A second upload repeats two punches; another terminal may hold the same punch.
  EXPECT_EQ(store("SN1", {punch("2", 100), punch("3", 100), punch("1", 101)}),
            (std::vector<bool>{true, false, true}));
  EXPECT_EQ(store("SN2", {punch("1", 100)}), std::vector<bool>{false});
  // Ids run from 1 to 5 without a gap, so the three duplicates used none up.
  EXPECT_EQ(storedRows(), (std::vector<std::string>{"1|SN1|1|100", "2|SN1|2|100", "3|SN1|1|101",
                                                    "4|SN1|3|100", "5|SN2|1|100"}));
  // The rows look exactly like the ones insertRecord writes.
  EXPECT_EQ(raw_->rows("SELECT count(*) FROM records WHERE created_at = updated_at AND"
                       " deleted_at IS NULL AND record_date = '2022-10-26' AND"
                       " record_time = '15:03:05' AND created_at LIKE '____-__-__ __:__:__%'"),
            std::vector<std::string>{"5"});
  EXPECT_TRUE(messages().empty());
}

TEST_F(StoreNewPunches, SoftDeletedRecordsAreNotDuplicates) {
  store("SN1", {punch("1", 100)});
  raw_->exec("UPDATE records SET deleted_at = '2022-10-27 00:00:00+00:00'");
  EXPECT_EQ(store("SN1", {punch("1", 100)}), std::vector<bool>{false});
  EXPECT_EQ(raw_->rows("SELECT count(*) FROM records"), std::vector<std::string>{"2"});
}

TEST_F(StoreNewPunches, RecordsOutsideThePunchesSpanAreNotLookedAtButCount) {
  // Stored neighbours just outside and on the edges of the upload's span.
  store("SN1", {punch("1", 99), punch("1", 100), punch("1", 200), punch("1", 201)});
  // The upload spans 100 to 200. Punches stored at exactly 100 and 200 must be found, so both ends
  // of the lookup are inclusive, while 150 is new.
  EXPECT_EQ(store("SN1", {punch("1", 200), punch("1", 150), punch("1", 100)}),
            (std::vector<bool>{true, false, true}));
}

TEST_F(StoreNewPunches, NoPunchesLeaveTheFileAlone) {
  // With the table gone, a statement on it would fail, so success means none was run.
  raw_->exec("DROP TABLE records");
  const std::string before = readFile(path_);
  // Starts with a stale flag, so the empty result below shows that the call clears the vector.
  std::vector<bool> duplicate{true};
  EXPECT_TRUE(store_->storeNewPunches("SN1", {}, duplicate).isOk());
  EXPECT_TRUE(duplicate.empty());
  EXPECT_EQ(readFile(path_), before);
  EXPECT_TRUE(messages().empty());
}

TEST_F(StoreNewPunches, AnyFailureStoresNothing) {
  // The second punch of the upload is refused by the file.
  raw_->exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON records WHEN NEW.record_employee_number = 'bad'"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  std::vector<bool> duplicate;
  base::Status status =
      store_->storeNewPunches("SN1", {punch("1", 100), punch("bad", 100)}, duplicate);
  EXPECT_FALSE(status.isOk());
  EXPECT_EQ(status.message(), "refused");
  // Punch 1 was acceptable and came first, yet it is gone too: the upload is rolled back as a
  // whole.
  EXPECT_TRUE(storedRows().empty());
  const auto got = messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("\33[35;1mrefused\n"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("[rows:0]\33[0m INSERT INTO `records`"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find(",NULL,\"SN1\",\"bad\",\"2022-10-26\",\"15:03:05\",100)\n"),
            std::string::npos)
      << got[0];

  // Dropping the table drops its trigger as well, so this upload fails for a different reason: the
  // table is missing.
  raw_->exec("DROP TABLE records");
  status = store_->storeNewPunches("SN1", {punch("1", 100)}, duplicate);
  EXPECT_FALSE(status.isOk());
  EXPECT_EQ(status.message(), "no such table: records");
}

TEST_F(StoreNewPunches, ConcurrentUploadsOfTheSamePunchesStoreEachOnce) {
  constexpr int kThreads = 4;
  std::vector<Punch> punches;
  // Instants 1000 to 1049 are all different, so these are 50 distinct punches although employees
  // repeat.
  for (int i = 0; i < 50; ++i) punches.push_back(punch(std::to_string(i % 7), 1000 + i));

  // Sized before the threads start, so each writes to its own element and nothing is reallocated
  // under them.
  std::vector<std::vector<bool>> duplicates(kThreads);
  std::vector<base::Status> statuses(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back(
        [&, t] { statuses[t] = store_->storeNewPunches("SN1", punches, duplicates[t]); });
  }
  for (auto& thread : threads) thread.join();

  for (int i = 0; i < static_cast<int>(punches.size()); ++i) {
    int storedBy = 0;
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_TRUE(statuses[t].isOk()) << statuses[t].message();
      // Of the four uploads one must report the punch as new and the other three as a duplicate.
      storedBy += duplicates[t][i] ? 0 : 1;
    }
    EXPECT_EQ(storedBy, 1) << "punch " << i;
  }
  EXPECT_EQ(raw_->rows("SELECT count(*), count(DISTINCT record_employee_number || '/' ||"
                       " record_unix_time) FROM records"),
            std::vector<std::string>{"50|50"});
}

// Uploads that queue up behind a held write lock are stored together in one transaction:
// several terminals, repeated punches, and each punch still stored once per terminal. The
// first upload's batch waits for the lock; the other eight queue behind it and form the
// next batch: two commits in all, which the file's change counter shows.
TEST_F(StoreNewPunches, UploadsQueuedTogetherStoreEachPunchOncePerTerminal) {
  constexpr int kThreads = 9;
  const std::string serials[] = {"SN1", "SN2", "SN3"};
  std::vector<Punch> punches;
  for (int i = 0; i < 30; ++i) punches.push_back(punch(std::to_string(i % 4), 5000 + i));

  auto header = CommittedHeader::open(path_);
  ASSERT_NE(header, nullptr);
  const auto commits = [&, before = header->read().state->changeCounter] {
    return header->read().state->changeCounter - before;
  };
  raw_->exec("BEGIN IMMEDIATE");
  std::vector<std::vector<bool>> duplicates(kThreads);
  std::vector<base::Status> statuses(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      statuses[t] = store_->storeNewPunches(serials[t % 3], punches, duplicates[t]);
    });
  }
  while (store_->uploadsWaiting() < kThreads - 1) std::this_thread::yield();
  raw_->exec("COMMIT");
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(commits(), 2u);

  for (int s = 0; s < 3; ++s) {
    for (size_t i = 0; i < punches.size(); ++i) {
      int storedBy = 0;
      for (int t = s; t < kThreads; t += 3) {
        ASSERT_TRUE(statuses[t].isOk()) << statuses[t].message();
        storedBy += duplicates[t][i] ? 0 : 1;
      }
      EXPECT_EQ(storedBy, 1) << serials[s] << " punch " << i;
    }
  }
  EXPECT_EQ(raw_->rows("SELECT serial_number, count(*), count(DISTINCT record_employee_number ||"
                       " '/' || record_unix_time) FROM records GROUP BY 1 ORDER BY 1"),
            (std::vector<std::string>{"SN1|30|30", "SN2|30|30", "SN3|30|30"}));
}

}  // namespace
}  // namespace velto::store
