// The pool of worker threads that runs request handlers, which may block for seconds on the
// store. A few core workers take tasks from a queue; when every worker is busy and a queued
// task has waited `stallTimeout`, another thread is started for it (there is no upper
// limit), so a blocked handler delays others by that much at most. Extra workers left idle
// for `idleTimeout` exit. Thread-safe: post() may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace velto::http {

class WorkerPool {
 public:
  struct Options {
    size_t core = 2;  // workers that always run (one per core measured best for polls)
    std::chrono::milliseconds stallTimeout{2};
    std::chrono::milliseconds idleTimeout{5000};
  };

  WorkerPool() : WorkerPool(Options{}) {}
  explicit WorkerPool(Options options);
  // Lets every posted task run to its end, then joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a worker. Tasks must not throw.
  void post(std::function<void()> task);

  // Workers alive, and those of them waiting for a task (for tests and monitoring).
  size_t threadCount() const;
  size_t idleCount() const;

 private:
  using ThreadList = std::list<std::thread>;

  void startWorker();  // mutex_ held
  void workerLoop(ThreadList::iterator self);
  void superviseLoop();
  bool starved() const { return idle_ < tasks_.size(); }  // mutex_ held
  void joinFinished(std::unique_lock<std::mutex>& lock);

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;             // a task was queued, or the pool is stopping
  std::condition_variable stopped_;          // a worker exited
  std::condition_variable superviseWake_;    // tasks wait with no idle worker
  std::deque<std::function<void()>> tasks_;  // guarded by mutex_
  ThreadList live_;                          // guarded by mutex_
  ThreadList finished_;                      // exited, not yet joined; guarded by mutex_
  size_t idle_ = 0;                          // guarded by mutex_
  uint64_t taken_ = 0;                       // tasks taken so far; guarded by mutex_
  bool supervisorSleeping_ = false;          // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::thread supervisor_;
};

}  // namespace velto::http
