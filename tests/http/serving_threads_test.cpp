#include "http/serving_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <mutex>

namespace velto::http {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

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

// Handlers that each block until all of them have started: they can only finish when the
// threads run them at the same time.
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

// The watchdog's clock, stepped by the test: each tick lets one stall timeout pass and
// returns once the watchdog has made its look and waits for the next one.
struct LookClock {
  // The watchdog's side.
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return allowed > 0 || running; });
    if (allowed > 0) --allowed;
    --waiting;
    ++passed;
    changed.notify_all();
  }
  // The test's side; false when the watchdog does not come back within 10 s.
  bool tick() {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, 10s, [&] { return waiting > 0; })) return false;
    const int target = passed + 1;
    ++allowed;
    changed.notify_all();
    return changed.wait_for(lock, 10s, [&] { return passed >= target && waiting > 0; });
  }
  // From now on time passes by itself (before the threads stop).
  void run() {
    std::lock_guard<std::mutex> lock(mutex);
    running = true;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0, allowed = 0, passed = 0;
  bool running = false;
};

struct Fixture {
  explicit Fixture(ServingThreads::Options options) : threads(options) {}
  // Posts a handler to `lane` that blocks at the rendezvous, marked busy as a request handler
  // is.
  void postBlocking(Rendezvous& all, size_t lane = 0) {
    asio::post(threads.context(lane), [this, &all] {
      ServingThreads::Busy busy(threads);
      all.arrive();
    });
  }
  ServingThreads threads;
};

// Handlers that sleep until opened, counting how many sleep at once.
struct Gate {
  void pass() {
    std::unique_lock<std::mutex> lock(mutex);
    ++inside;
    changed.notify_all();
    changed.wait_for(lock, 10s, [&] { return open; });
    --inside;
    ++passed;
  }
  void openGate() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
  int insideNow() {
    std::lock_guard<std::mutex> lock(mutex);
    return inside;
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int inside = 0;
  std::atomic<int> passed{0};
};

TEST(ServingThreads, EveryBlockedHandlerGetsAThreadBelowTheCeiling) {
  constexpr int kHandlers = 12;
  Fixture f(ServingThreads::Options{.lanes = 2, .idleTimeout = 10s});
  f.threads.start();
  Rendezvous all(kHandlers);
  for (int i = 0; i < kHandlers; ++i) f.postBlocking(all, i < 9 ? 0 : 1);
  ASSERT_TRUE(eventually([&] { return all.finished == kHandlers; }));
  EXPECT_FALSE(all.timedOut);
  // A lane whose threads all block gets one more, whether or not work waits: at most one
  // spare per lane.
  EXPECT_LE(f.threads.threadCount(), size_t{kHandlers} + 2);
}

TEST(ServingThreads, SleepingHandlersNeverRaiseThreadsAboveTheCeiling) {
  LookClock clock;
  Fixture f(ServingThreads::Options{
      .lanes = 2, .maxThreads = 5, .waitBetweenLooks = [&](auto) { clock.wait(); }});
  f.threads.start();
  Gate gate;
  for (int i = 0; i < 12; ++i) {
    asio::post(f.threads.context(i % 2), [&] {
      ServingThreads::Busy busy(f.threads);
      gate.pass();
    });
  }
  // Looks at lanes whose threads all sleep add threads up to the ceiling; each new thread
  // takes a waiting handler before the next look.
  for (int look = 0; look < 50 && gate.insideNow() < 5; ++look) {
    ASSERT_TRUE(eventually([&] { return gate.insideNow() == int(f.threads.threadCount()); }));
    ASSERT_TRUE(clock.tick());
  }
  ASSERT_TRUE(eventually([&] { return gate.insideNow() == 5; }));
  // More looks at five sleeping handlers: never a sixth thread.
  for (int look = 0; look < 3; ++look) ASSERT_TRUE(clock.tick());
  EXPECT_EQ(gate.insideNow(), 5);
  EXPECT_EQ(f.threads.threadCount(), 5u);
  clock.run();
  gate.openGate();
  ASSERT_TRUE(eventually([&] { return gate.passed == 12; }));  // the rest ran in turn
}

TEST(ServingThreads, ConnectionsTakeTheLanesInTurn) {
  ServingThreads threads(ServingThreads::Options{.lanes = 3});
  std::vector<asio::io_context*> seen;
  for (int i = 0; i < 6; ++i) seen.push_back(&threads.nextContext());
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(seen[i], &threads.context(i % 3)) << i;
}

TEST(ServingThreads, ComputingHandlersGetNoThread) {
  // A computing thread is not asleep: another thread would only compete with it for a core.
  // Handlers that run without sleeping leave the lane with its one thread however long they
  // take, and however many of them queue behind each other.
  Fixture f(ServingThreads::Options{.lanes = 1, .stallTimeout = 1ms});
  f.threads.start();
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) {
    asio::post(f.threads.context(0), [&] {
      ServingThreads::Busy busy(f.threads);
      const auto end = std::chrono::steady_clock::now() + 30ms;
      while (std::chrono::steady_clock::now() < end) {
      }
      ++ran;
    });
  }
  ASSERT_TRUE(eventually([&] { return ran == 10; }));
  EXPECT_EQ(f.threads.threadCount(), 1u);
}

TEST(ServingThreads, SurplusThreadsRetireWhenIdle) {
  Fixture f(ServingThreads::Options{.lanes = 1, .idleTimeout = 20ms});
  f.threads.start();
  Rendezvous three(3);
  for (int i = 0; i < 3; ++i) f.postBlocking(three);
  ASSERT_TRUE(eventually([&] { return three.finished == 3; }));
  EXPECT_FALSE(three.timedOut);
  ASSERT_TRUE(eventually([&] { return f.threads.threadCount() == 1; }));

  std::atomic<int> ran{0};
  asio::post(f.threads.context(0), [&] { ++ran; });
  EXPECT_TRUE(eventually([&] { return ran == 1; }));  // the lane's first thread still serves
}

TEST(ServingThreads, SurplusThreadsLeaveUnderSteadyTrafficOnceUnblocked) {
  // Never idle for the idle timeout: the extra threads leave because another one is free.
  Fixture f(ServingThreads::Options{.lanes = 1, .idleTimeout = 1h});
  f.threads.start();
  Rendezvous three(3);
  for (int i = 0; i < 3; ++i) f.postBlocking(three);
  ASSERT_TRUE(eventually([&] { return three.finished == 3; }));
  std::atomic<int> ran{0};
  int posted = 0;
  EXPECT_TRUE(eventually([&] {
    for (int i = 0; i < 10; ++i, ++posted) {
      asio::post(f.threads.context(0), [&] {
        ServingThreads::Busy busy(f.threads);
        ++ran;
      });
    }
    return f.threads.threadCount() == 1;
  }));
  EXPECT_TRUE(eventually([&] { return ran == posted; }));
}

TEST(ServingThreads, StopWaitsForRunningHandlers) {
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  Fixture f(ServingThreads::Options{});
  f.threads.start();
  asio::post(f.threads.context(0), [&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  f.threads.stop();
  EXPECT_TRUE(finished);
  f.threads.stop();  // a second stop is harmless
}

}  // namespace
}  // namespace velto::http
