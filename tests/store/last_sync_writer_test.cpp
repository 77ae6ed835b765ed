// The polls' `last_syncs` writes, written behind their answers.
#include "store/last_sync_writer.h"

#include <gtest/gtest.h>

#include <future>

#include "store/views/live_index.h"
#include "store/record_store.h"
#include "store/store_fixture.h"

namespace velto::store {
namespace {

std::vector<std::string> serialsOf(const std::vector<QueuedLastSync>& batch) {
  std::vector<std::string> out;
  for (const auto& w : batch) out.push_back(w.serialNumber);
  return out;
}

// While a batch is being written, later writes queue up and go together, in their order,
// in the next one; flush() returns once everything queued before it is written.
TEST(LastSyncWriter, WritesQueuedDuringABatchGoTogetherInTheNext) {
  std::promise<void> firstStarted, releaseFirst;
  std::shared_future<void> release = releaseFirst.get_future().share();
  std::mutex mutex;
  std::vector<std::vector<std::string>> batches;
  LastSyncWriter writer([&](const std::vector<QueuedLastSync>& batch) {
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      batches.push_back(serialsOf(batch));
      first = batches.size() == 1;
    }
    if (first) {
      firstStarted.set_value();
      release.wait();
    }
  });
  writer.queue({QueuedLastSync::Kind::kInsert, "A", 1});
  firstStarted.get_future().wait();
  writer.queue({QueuedLastSync::Kind::kInsert, "B", 2});
  writer.queue({QueuedLastSync::Kind::kUpdate, "A", 3});
  writer.queue({QueuedLastSync::Kind::kInsert, "C", 4});
  auto flushed = std::async(std::launch::async, [&] { writer.flush(); });
  releaseFirst.set_value();
  flushed.get();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{"A"}, {"B", "A", "C"}}));
}

using LastSyncsWrittenBehind = StoreTest;

// The writes reach the file in their order, and the polls answered from memory see them;
// they are velto's own writes, never taken for another program's change.
TEST_F(LastSyncsWrittenBehind, ReachTheFileInOrderAndThePollsSeeThem) {
  store_->startIndexing();
  ASSERT_TRUE(store_->liveIndex().waitUntilIdle());
  const uint64_t seen = store_->liveIndex().changesSeen();
  store_->insertLastSyncLater(LastSync{"SN1", 10});
  store_->updateLastSyncLater("SN1", 20);
  store_->insertLastSyncLater(LastSync{"SN2", 5});
  store_->insertLastSyncLater(LastSync{"SN1", 7});  // a second row: not SN1's first
  store_->flushLastSyncWrites();
  EXPECT_EQ(raw_->rows("SELECT serial_number, last_sync_timestamp FROM last_syncs ORDER BY rowid"),
            (std::vector<std::string>{"SN1|20", "SN2|5", "SN1|7"}));
  const uint64_t answered = store_->liveIndex().answers();
  EXPECT_EQ(store_->findLastSyncTime("SN1"), 20);
  EXPECT_EQ(store_->findLastSyncTime("SN2"), 5);
  EXPECT_EQ(store_->liveIndex().answers(), answered + 2);
  EXPECT_EQ(store_->liveIndex().changesSeen(), seen);
  EXPECT_TRUE(messages().empty());
}

// What is still queued when the store closes is written first.
TEST_F(LastSyncsWrittenBehind, QueuedWritesAreWrittenWhenTheStoreCloses) {
  for (int i = 0; i < 100; ++i) store_->insertLastSyncLater(LastSync{"SN" + std::to_string(i), i});
  store_.reset();
  EXPECT_EQ(raw_->rows("SELECT count(*), sum(last_sync_timestamp) FROM last_syncs"),
            std::vector<std::string>{"100|4950"});
}

// A batch that fails shows each of its statements' failure, as a write of its own would.
TEST_F(LastSyncsWrittenBehind, AFailedBatchShowsEachStatement) {
  raw_->exec("DROP TABLE last_syncs");
  store_->insertLastSyncLater(LastSync{"SN1", 10});
  store_->flushLastSyncWrites();
  const std::vector<std::string> got = messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("no such table: last_syncs"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("INSERT INTO `last_syncs`"), std::string::npos) << got[0];
}

}  // namespace
}  // namespace velto::store
