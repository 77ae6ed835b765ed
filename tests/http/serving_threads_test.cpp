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

TEST(ServingThreads, EveryBlockedHandlerGetsAThreadWhateverTheirNumber) {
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

TEST(ServingThreads, ConnectionsTakeTheLanesInTurn) {
  ServingThreads threads(ServingThreads::Options{.lanes = 3});
  std::vector<asio::io_context*> seen;
  for (int i = 0; i < 6; ++i) seen.push_back(&threads.nextContext());
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(seen[i], &threads.context(i % 3)) << i;
}

TEST(ServingThreads, HandlersThatDoNotBlockAddNoThreads) {
  Fixture f(ServingThreads::Options{.lanes = 1, .stallTimeout = 2ms});
  f.threads.start();
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; ++i) {
    asio::post(f.threads.context(0), [&] {
      ServingThreads::Busy busy(f.threads);
      ++ran;
    });
    if (i % 20 == 0) std::this_thread::sleep_for(3ms);  // let the watchdog look in between
  }
  ASSERT_TRUE(eventually([&] { return ran == 200; }));
  EXPECT_EQ(f.threads.threadCount(), 1u);
}

TEST(ServingThreads, ARunningHandlerGetsHelpOnlyAfterTheBusyTimeout) {
  // A computing thread is not blocked: another thread would only compete with it for a core.
  Fixture f(ServingThreads::Options{.lanes = 1, .stallTimeout = 2ms, .busyTimeout = 10s});
  f.threads.start();
  std::atomic<bool> done{false};
  asio::post(f.threads.context(0), [&] {
    ServingThreads::Busy busy(f.threads);
    const auto end = std::chrono::steady_clock::now() + 100ms;
    while (std::chrono::steady_clock::now() < end) {
    }
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(f.threads.threadCount(), 1u);

  Fixture g(ServingThreads::Options{.lanes = 1, .stallTimeout = 2ms, .busyTimeout = 20ms});
  g.threads.start();
  std::atomic<bool> stop{false};
  asio::post(g.threads.context(0), [&] {
    ServingThreads::Busy busy(g.threads);
    while (!stop) {
    }
  });
  EXPECT_TRUE(eventually([&] { return g.threads.threadCount() == 2; }));
  stop = true;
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
