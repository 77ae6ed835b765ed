// The helper pool: every part once, a job on a busy pool not waiting for it, and helpers at
// the caller's priority. Parts that must meet on two threads wait for each other's events,
// never for time.
#include "base/helper_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "base/thread_priority.h"

namespace velto::base {
namespace {

TEST(HelperPool, RunsEveryPartOnceAndReturnsAfterTheLast) {
  const struct {
    unsigned helpers;
    unsigned parts;
  } kCases[] = {{0, 1}, {0, 5}, {1, 0}, {1, 1}, {1, 7}, {3, 2}, {3, 64}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.helpers) + " helpers, " + std::to_string(c.parts) + " parts");
    HelperPool pool(c.helpers);
    for (int job = 0; job < 3; ++job) {  // the same helpers serve one job after another
      std::vector<std::atomic<int>> runs(c.parts);
      pool.run(c.parts, [&](unsigned i) { runs[i].fetch_add(1); });
      for (unsigned i = 0; i < c.parts; ++i) EXPECT_EQ(runs[i].load(), 1) << "part " << i;
    }
  }
}

TEST(HelperPool, JobsOnABusyPoolRunOnTheirCallersThread) {
  HelperPool pool(1);
  std::latch bothStarted(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Its two parts hold the pool's only helper and the first caller.
  std::thread first([&] {
    pool.run(2, [&](unsigned) {
      bothStarted.count_down();
      released.wait();
    });
  });
  bothStarted.wait();

  std::set<std::thread::id> threads;
  int parts = 0;
  pool.run(3, [&](unsigned) {
    threads.insert(std::this_thread::get_id());
    ++parts;
  });
  EXPECT_EQ(parts, 3);
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});

  release.set_value();
  first.join();
}

// The nice value of the thread that runs the part the caller does not: part 0 waits until
// part 1 has started, so a helper runs one of them.
int helperNice(HelperPool& pool) {
  const std::thread::id caller = std::this_thread::get_id();
  std::latch started(2);
  std::atomic<int> nice{-100};
  pool.run(2, [&](unsigned) {
    started.arrive_and_wait();
    if (std::this_thread::get_id() != caller) nice = threadNice();
  });
  return nice.load();
}

TEST(HelperPool, HelpersRunAtTheCallersPriority) {
  HelperPool pool(1);
  const int normal = threadNice();
  EXPECT_EQ(helperNice(pool), normal);
  int background = 0;
  int helper = 0;
  std::thread low([&] {
    if (!lowerThreadPriority()) return;
    background = threadNice();
    helper = helperNice(pool);
  });
  low.join();
  if (background == 0 && normal < kBackgroundNice) GTEST_SKIP() << "the system refused nice";
  EXPECT_EQ(helper, background);
  // The lane at the normal priority is still there, at it.
  EXPECT_EQ(helperNice(pool), normal);
}

}  // namespace
}  // namespace velto::base
