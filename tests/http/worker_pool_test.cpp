#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace velto::http {
namespace {

using namespace std::chrono_literals;

// Waits (with a generous bound, as a guard against hanging) until `done` holds.
template <class Predicate>
bool eventually(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Tasks that each wait until all of them have started: they can only finish when the pool
// runs them at the same time.
struct Rendezvous {
  explicit Rendezvous(int n) : expected(n) {}
  void arrive() {
    std::unique_lock<std::mutex> lock(mutex);
    ++arrived;
    changed.notify_all();
    if (!changed.wait_for(lock, 10s, [&] { return arrived >= expected; })) timedOut = true;
    ++finished;
  }
  std::mutex mutex;
  std::condition_variable changed;
  const int expected;
  int arrived = 0;
  std::atomic<int> finished{0};
  std::atomic<bool> timedOut{false};
};

TEST(WorkerPool, RunsEveryTaskAtOnceWhateverTheirNumber) {
  constexpr int kTasks = 12;
  WorkerPool pool(WorkerPool::Options{.core = 2, .idleTimeout = 10s});
  Rendezvous all(kTasks);
  for (int i = 0; i < kTasks; ++i) pool.post([&] { all.arrive(); });
  ASSERT_TRUE(eventually([&] { return all.finished == kTasks; }));
  EXPECT_FALSE(all.timedOut);
  EXPECT_EQ(pool.threadCount(), size_t{kTasks});
}

TEST(WorkerPool, ReusesIdleWorkersAndRetiresSurplusOnes) {
  WorkerPool pool(WorkerPool::Options{.core = 1, .idleTimeout = 20ms});
  Rendezvous three(3);
  for (int i = 0; i < 3; ++i) pool.post([&] { three.arrive(); });
  ASSERT_TRUE(eventually([&] { return three.finished == 3; }));
  // Idle workers exit down to the one spare, which stays.
  ASSERT_TRUE(eventually([&] { return pool.threadCount() == 1 && pool.idleCount() == 1; }));

  std::atomic<int> ran{0};
  pool.post([&] { ++ran; });
  ASSERT_TRUE(eventually([&] { return ran == 1 && pool.idleCount() == 1; }));
  EXPECT_EQ(pool.threadCount(), 1u);  // the spare took it; no thread was started
}

TEST(WorkerPool, DestructionWaitsForRunningTasks) {
  std::atomic<bool> finished{false};
  std::atomic<bool> started{false};
  {
    WorkerPool pool;
    pool.post([&] {
      started = true;
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace velto::http
