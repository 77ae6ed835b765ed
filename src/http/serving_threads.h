// The threads that serve a server's connections. They run in lanes: each lane is an I/O
// context with its own event queue and, normally, one thread, and each connection belongs to
// one lane, so threads never hand work to each other. Request handlers run on these threads
// directly. Since a handler may sleep for seconds (a database lock, a slow client), a
// watchdog keeps that from holding up the other connections of its lane: when every thread of
// a lane has been asleep inside the same handler for `stallTimeout`, it starts one more thread
// in that lane. A thread that runs or waits for a core is not asleep: more threads would only
// compete with it, so computing handlers never get one. All lanes together have at most
// `maxThreads` threads; beyond that, a lane's connections wait for one of its threads to come
// free. A lane's extra threads leave once another of its threads is free, or after
// `idleTimeout` without work. Thread-safe.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velto::http {

class ServingThreads {
 public:
  // The default ceiling; docs/design.md ("Threads") gives the reasons for the number.
  static constexpr size_t kMaxThreads = 64;

  struct Options {
    size_t lanes = 2;
    // A lane whose threads all sleep inside handlers this long gets another thread.
    std::chrono::milliseconds stallTimeout{2};
    std::chrono::milliseconds idleTimeout{5000};
    // The ceiling on threads, over all lanes; never below the number of lanes.
    size_t maxThreads = kMaxThreads;
    // The watchdog's clock: called, with no lock held, for each stall timeout it waits
    // between two looks, and returns when it has passed. Unset, the watchdog sleeps for it
    // (woken early by stop()). Tests step it; one that sets it lets it run before stop().
    std::function<void(std::chrono::milliseconds)> waitBetweenLooks = nullptr;
  };

  explicit ServingThreads(Options options);
  // Stops and joins every thread.
  ~ServingThreads();
  ServingThreads(const ServingThreads&) = delete;
  ServingThreads& operator=(const ServingThreads&) = delete;

  // The context of lane `index`; lane 0 also carries the listener.
  boost::asio::io_context& context(size_t index) { return lanes_[index]->ioc; }
  // The lane for the next connection, taking turns.
  boost::asio::io_context& nextContext();
  size_t laneCount() const { return lanes_.size(); }

  // Starts a thread in every lane.
  void start();
  // Serves lane 0 on the calling thread, and the other lanes on threads of their own;
  // returns when lane 0 stops. It must have returned before this object is destroyed.
  void runHere();
  // Stops every lane's context; running handlers go on to their end. Callable from a handler.
  void interrupt();
  // interrupt(), then joins every thread; idempotent. Not from a serving thread.
  void stop();

  // Marks the calling serving thread as inside a handler for its lifetime (a no-op on any
  // other thread). Costs two atomic increments; the watchdog is woken only when it sleeps.
  class Busy {
   public:
    explicit Busy(ServingThreads& threads);
    ~Busy();
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    ServingThreads& threads_;
    std::atomic<uint64_t>* marks_;
  };

  // Threads alive (for tests and monitoring).
  size_t threadCount() const;

 private:
  // One per thread: odd while the thread is inside a handler, bumped on entry and exit.
  struct Slot {
    std::atomic<uint64_t> marks{0};
    std::atomic<int> tid{0};       // the thread's id in the system, once it runs
    uint64_t marksAtLastLook = 0;  // watchdog only
    std::thread thread;
    bool finished = false;  // guarded by mutex_
  };
  using SlotList = std::list<Slot>;
  struct Lane {
    // No concurrency hint: a lane may have several threads for a while, and with one
    // thread the scheduler signals nobody anyway.
    boost::asio::io_context ioc;
    // Keeps run() going while the lane has no connection.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        ioc.get_executor()};
    SlotList slots;  // guarded by mutex_
  };

  void startThread(Lane& lane, bool first);  // mutex_ held
  void serve(Lane& lane, SlotList::iterator slot, bool first);
  void watch();
  void wakeWatchdog();
  bool anyBusy() const;                         // mutex_ held
  size_t aliveThreads() const;                  // mutex_ held
  static size_t freeThreads(const Lane& lane);  // not inside a handler; mutex_ held
  // Whether every thread of the lane has been in the same handler since the last look.
  static bool sameHandlers(const Lane& lane);  // mutex_ held
  // The system ids of the lane's live threads.
  static std::vector<int> threadIds(const Lane& lane);  // mutex_ held
  // Whether each of the threads is asleep; reads /proc, so call it without mutex_.
  static bool allAsleep(const std::vector<int>& tids);
  void joinFinished(std::unique_lock<std::mutex>& lock);

  const Options options_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<size_t> turn_{0};
  std::mutex stopMutex_;  // one stop() at a time
  mutable std::mutex mutex_;
  std::condition_variable watchdogWake_;  // a handler began while the watchdog slept, or stop
  std::atomic<bool> watchdogAsleep_{false};
  bool stopping_ = false;  // guarded by mutex_
  std::thread watchdog_;
};

}  // namespace velto::http
