// An elastic pool of worker threads for request handlers, which may block for seconds. A task
// starts at once: on an idle worker, or on a new thread when none is idle (there is no upper
// limit). Workers left idle for `idleTimeout` exit until only `spares` remain.
// Thread-safe: post() may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace velto::http {

class WorkerPool {
 public:
  struct Options {
    size_t spares = 4;  // idle workers kept for the next burst
    std::chrono::milliseconds idleTimeout{10000};
  };

  WorkerPool() : WorkerPool(Options{}) {}
  explicit WorkerPool(Options options);
  // Lets every started task run to its end, then joins every worker.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a worker. Tasks must not throw. Should no thread be startable, the task
  // waits for the next worker that becomes free.
  void post(std::function<void()> task);

  // Workers alive, and those of them waiting for a task (for tests and monitoring).
  size_t threadCount() const;
  size_t idleCount() const;

 private:
  using ThreadList = std::list<std::thread>;

  void workerLoop(std::function<void()> task, ThreadList::iterator self);
  void joinFinished(std::unique_lock<std::mutex>& lock);

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;             // a task was queued, or the pool is stopping
  std::condition_variable stopped_;          // a worker exited
  std::deque<std::function<void()>> tasks_;  // guarded by mutex_
  ThreadList live_;                          // guarded by mutex_
  ThreadList finished_;                      // exited, not yet joined; guarded by mutex_
  size_t idle_ = 0;                          // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
};

}  // namespace velto::http
