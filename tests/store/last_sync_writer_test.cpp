// The polls' `last_syncs` writes, committed together before their answers.
#include "store/last_sync_writer.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <utility>

#include "store/file/committed_header.h"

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

// While a batch is being written, later writes queue up and go together, in their order, in
// the next one; each write's completion comes only once its own batch is written.
TEST(LastSyncWriter, WritesQueuedDuringABatchGoTogetherInTheNextAndCompleteAfterIt) {
  std::promise<void> firstStarted, releaseFirst;
  std::shared_future<void> release = releaseFirst.get_future().share();
  std::mutex mutex;
  std::vector<std::vector<std::string>> batches;
  std::vector<std::string> completed;  // in the order completions came, by serial
  LastSyncWriter writer([&](const LastSyncWriter::Take& take) {
    std::vector<QueuedLastSync> batch = take();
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
    return batch;
  });
  std::promise<void> allDone;
  const auto completion = [&](std::string serial) {
    return [&, serial] {
      std::lock_guard<std::mutex> lock(mutex);
      completed.push_back(serial);
      if (completed.size() == 4) allDone.set_value();
    };
  };
  writer.queue({QueuedLastSync::Kind::kInsert, "A", 1, completion("A")});
  firstStarted.get_future().wait();
  writer.queue({QueuedLastSync::Kind::kInsert, "B", 2, completion("B")});
  writer.queue({QueuedLastSync::Kind::kUpdate, "A", 3, completion("A3")});
  writer.queue({QueuedLastSync::Kind::kInsert, "C", 4, completion("C")});
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(completed.empty());  // the first batch is still being written
  }
  releaseFirst.set_value();
  allDone.get_future().wait();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{"A"}, {"B", "A", "C"}}));
  EXPECT_EQ(completed, (std::vector<std::string>{"A", "B", "A3", "C"}));
}

// The writer takes its batch only once it holds the write lock: a write queued while it
// waits for the lock (another transaction holds it) goes in that very commit, not the next.
TEST(LastSyncWriter, WritesQueuedWhileWaitingForTheLockGoInThatCommit) {
  std::promise<void> waiting, lockFree;
  std::shared_future<void> free = lockFree.get_future().share();
  std::mutex mutex;
  std::vector<std::vector<std::string>> batches;
  std::promise<void> done;
  LastSyncWriter writer([&](const LastSyncWriter::Take& take) {
    if (batches.empty()) {  // only this thread writes `batches`
      waiting.set_value();
      free.wait();  // the write lock, held by another transaction
    }
    std::vector<QueuedLastSync> batch = take();
    std::lock_guard<std::mutex> lock(mutex);
    batches.push_back(serialsOf(batch));
    return batch;
  });
  writer.queue({QueuedLastSync::Kind::kInsert, "A", 1, {}});
  waiting.get_future().wait();
  writer.queue({QueuedLastSync::Kind::kInsert, "B", 2, [&] { done.set_value(); }});
  lockFree.set_value();
  done.get_future().wait();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{"A", "B"}}));
}

using PollWrites = StoreTest;

// The writes are in the file, in their order, by the time they complete, and the polls
// answered from memory see them; they are velto's own writes, never taken for another
// program's change.
TEST_F(PollWrites, AreInTheFileInOrderWhenTheyCompleteAndThePollsSeeThem) {
  store_->startIndexing();
  ASSERT_TRUE(store_->liveIndex().waitUntilIdle());
  const uint64_t seen = store_->liveIndex().changesSeen();
  std::promise<void> last;
  store_->insertLastSyncThen(LastSync{"SN1", 10}, {});
  store_->updateLastSyncThen("SN1", 20, {});
  store_->insertLastSyncThen(LastSync{"SN2", 5}, {});
  store_->insertLastSyncThen(LastSync{"SN1", 7}, [&] {  // a second row: not SN1's first
    // Read on the writer's thread, before any further write: the commit is in the file.
    EXPECT_EQ(
        raw_->rows("SELECT serial_number, last_sync_timestamp FROM last_syncs ORDER BY rowid"),
        (std::vector<std::string>{"SN1|20", "SN2|5", "SN1|7"}));
    last.set_value();
  });
  last.get_future().wait();
  const uint64_t answered = store_->liveIndex().answers();
  EXPECT_EQ(store_->findLastSyncTime("SN1"), 20);
  EXPECT_EQ(store_->findLastSyncTime("SN2"), 5);
  EXPECT_EQ(store_->liveIndex().answers(), answered + 2);
  EXPECT_EQ(store_->liveIndex().changesSeen(), seen);
  EXPECT_TRUE(messages().empty());
}

// What is still queued when the store closes is written, and its completions called.
TEST_F(PollWrites, QueuedWritesAreWrittenWhenTheStoreCloses) {
  std::atomic<int> completed{0};
  for (int i = 0; i < 100; ++i) {
    store_->insertLastSyncThen(LastSync{"SN" + std::to_string(i), i}, [&] { ++completed; });
  }
  store_.reset();
  EXPECT_EQ(completed, 100);
  EXPECT_EQ(raw_->rows("SELECT count(*), sum(last_sync_timestamp) FROM last_syncs"),
            std::vector<std::string>{"100|4950"});
}

// A poll's write queued while an upload is being written goes in that upload's commit: one
// commit for both, the poll released by the upload's thread before the upload returns. A
// carried write that fails goes back to the poll writer, which writes it alone and shows its
// failure once, as its own; the upload stands.
TEST(PollWritesCarried, GoInTheCommitOfTheUploadBeingWrittenAndAFailureGoesBackAlone) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the poll's write refused" : "the poll's write accepted");
    testing::LogCapture console;
    TempDir dir;
    const std::string path = dir.path() + "/adms.db";
    std::function<void()> begun;  // set before the upload, then read by the writing thread only
    LiveIndexOptions options;
    options.writeBegun = [&] {
      if (begun) std::exchange(begun, nullptr)();
    };
    auto store = Store::openStore(path, nullptr, &options);
    ASSERT_TRUE(store->upgradeSchema(RecordType::kRecord).isOk());
    ASSERT_TRUE(store->upgradeSchema(RecordType::kLastSync).isOk());
    RawDb raw(path);
    if (refused) {
      raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON last_syncs"
               " BEGIN SELECT RAISE(ABORT, 'refused by the site'); END");
    }
    auto header = CommittedHeader::open(path);
    ASSERT_NE(header, nullptr);
    const uint32_t before = header->read().state->changeCounter;

    std::promise<std::thread::id> released;
    begun = [&] {  // on the upload's thread, holding the write lock
      store->insertLastSyncThen(LastSync{"SN9", 5},
                                [&] { released.set_value(std::this_thread::get_id()); });
    };
    std::vector<bool> duplicate;
    ASSERT_TRUE(store->storeNewPunches("SN1", {punch("1", 1000)}, duplicate).isOk());
    const std::thread::id by = released.get_future().get();

    EXPECT_EQ(raw.rows("SELECT count(*) FROM records"), std::vector<std::string>{"1"});
    const std::vector<std::string> got = normalizedMessages(console);
    if (!refused) {
      EXPECT_EQ(by, std::this_thread::get_id());
      EXPECT_EQ(header->read().state->changeCounter - before, 1u);
      EXPECT_EQ(raw.rows("SELECT serial_number, last_sync_timestamp FROM last_syncs"),
                std::vector<std::string>{"SN9|5"});
      EXPECT_TRUE(got.empty());
    } else {
      EXPECT_NE(by, std::this_thread::get_id());
      EXPECT_EQ(raw.rows("SELECT count(*) FROM last_syncs"), std::vector<std::string>{"0"});
      ASSERT_EQ(got.size(), 1u);
      EXPECT_NE(got[0].find("src/store/operations.cpp:N"), std::string::npos) << got[0];
      EXPECT_NE(got[0].find("refused by the site"), std::string::npos) << got[0];
      EXPECT_NE(got[0].find("INSERT INTO `last_syncs`"), std::string::npos) << got[0];
    }
  }
}

// A batch that fails completes all the same, and shows each of its statements' failure, as
// a write of its own would.
TEST_F(PollWrites, AFailedBatchCompletesAndShowsEachStatement) {
  raw_->exec("DROP TABLE last_syncs");
  std::promise<void> done;
  store_->insertLastSyncThen(LastSync{"SN1", 10}, [&] { done.set_value(); });
  done.get_future().wait();
  const std::vector<std::string> got = messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("no such table: last_syncs"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("src/store/operations.cpp:N"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("INSERT INTO `last_syncs`"), std::string::npos) << got[0];
}

}  // namespace
}  // namespace velto::store
