// The scan limit of the index: no more full scans at once than slots, a build waiting for
// its slot goes first, a request waiting for a slot takes the index once it is installed,
// and requests held back during a build go on when it ends.
#include "store/live_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "store/connection_pool.h"
#include "store/store_fixture.h"

namespace velto::store {
namespace {

using namespace std::chrono_literals;

class ScanLimit : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(ConnectionPool::open(path_, pool_).isOk());
  }
  std::unique_ptr<ConnectionPool> pool_;
};

TEST_F(ScanLimit, NoMoreScansAtOnceThanSlots) {
  LiveIndex index(*pool_, 2);
  std::atomic<int> running{0}, most{0};
  std::vector<std::thread> scans;
  for (int i = 0; i < 6; ++i) {
    scans.emplace_back([&] {
      LiveIndex::ScanSlot slot = index.waitForScanSlot(false);
      ASSERT_TRUE(slot);
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(20ms);
      --running;
    });
  }
  for (auto& t : scans) t.join();
  EXPECT_EQ(most.load(), 2);
}

TEST_F(ScanLimit, WaitingRequestTakesTheIndexOnceItIsInstalled) {
  LiveIndex index(*pool_, 1);
  LiveIndex::ScanSlot held = index.waitForScanSlot(false);
  ASSERT_TRUE(held);
  std::atomic<bool> gaveUp{false};
  std::thread request([&] { gaveUp = !index.waitForScanSlot(true); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(gaveUp);
  // The build waits for the held slot first, then installs the index, while the request
  // still waits: it gives up its wait for the index.
  index.startBuild();
  std::this_thread::sleep_for(50ms);
  held = LiveIndex::ScanSlot();
  EXPECT_TRUE(index.waitUntilSettled());
  request.join();
  EXPECT_TRUE(gaveUp);
}

TEST_F(ScanLimit, RequestsHeldDuringTheBuildResumeOnceWhenItEnds) {
  LiveIndex index(*pool_, 1);
  EXPECT_TRUE(index.settled());  // nothing built, nothing building: the plain way
  LiveIndex::ScanSlot held = index.waitForScanSlot(false);
  index.startBuild();  // waits for the held slot
  EXPECT_FALSE(index.settled());
  std::atomic<int> resumed{0};
  ASSERT_FALSE(index.whenSettled([&] { ++resumed; }));
  ASSERT_FALSE(index.whenSettled([&] { ++resumed; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(resumed.load(), 0);
  held = LiveIndex::ScanSlot();
  EXPECT_TRUE(index.waitUntilSettled());
  EXPECT_EQ(resumed.load(), 2);
  EXPECT_TRUE(index.settled());
  EXPECT_TRUE(index.whenSettled([&] { ++resumed; }));  // settled: kept nowhere, not called
  EXPECT_EQ(resumed.load(), 2);
}

TEST_F(ScanLimit, BuildsThatAnotherProgramKeepsBreakingPauseAndLetRequestsThrough) {
  raw_->exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
      "INSERT INTO records (serial_number, record_employee_number, record_unix_time, created_at) "
      "SELECT 'A', '1', i, '2024-01-01' FROM n");
  // One row per read transaction: another program's writes land between the chunks.
  LiveIndex index(*pool_, 1, /*chunkRows=*/1);
  std::atomic<bool> stop{false};
  std::thread otherProgram([&] {
    RawDb other(path_);
    for (int i = 0; !stop; ++i) other.exec("UPDATE records SET updated_at = " + std::to_string(i));
  });
  // Requests keep asking for a build. Once one is broken, the next is tried only after a
  // pause; meanwhile requests are not held and find the scan slot free for the plain way,
  // time after time.
  int freeInARow = 0;
  for (int i = 0; i < 1000 && freeInARow < 20; ++i) {
    index.startBuild();
    const bool free = index.settled() && !index.installed() && index.tryScanSlot();
    freeInARow = free ? freeInARow + 1 : 0;
    std::this_thread::sleep_for(5ms);
  }
  stop = true;
  otherProgram.join();
  EXPECT_EQ(freeInARow, 20);
  // Once the writes stop, the next build goes through.
  index.startBuild();
  EXPECT_TRUE(index.waitUntilSettled());
}

}  // namespace
}  // namespace velto::store
