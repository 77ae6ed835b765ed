// The worker pool that runs request handlers off the I/O threads.
#include "http/worker_pool.h"

#include <system_error>
#include <utility>

namespace velto::http {

WorkerPool::WorkerPool(Options options) : options_(options) {
  supervisor_ = std::thread(&WorkerPool::superviseLoop, this);
}

WorkerPool::~WorkerPool() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  superviseWake_.notify_all();
  stopped_.wait(lock, [this] { return live_.empty(); });
  joinFinished(lock);
  lock.unlock();
  supervisor_.join();
  // Started just before stopping, a worker may have left tasks to nobody: run them here.
  for (auto& task : tasks_) task();
}

void WorkerPool::post(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mutex_);
  joinFinished(lock);
  tasks_.push_back(std::move(task));
  if (!starved()) {
    wake_.notify_one();
  } else if (live_.size() < options_.core) {
    startWorker();
  } else if (supervisorSleeping_) {
    supervisorSleeping_ = false;
    superviseWake_.notify_one();
  }
}

size_t WorkerPool::threadCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_.size();
}

size_t WorkerPool::idleCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_;
}

void WorkerPool::startWorker() {
  // Started under the lock, so that the thread finds its own list entry filled in.
  auto self = live_.emplace(live_.end());
  try {
    *self = std::thread(&WorkerPool::workerLoop, this, self);
  } catch (const std::system_error&) {
    live_.erase(self);  // the queued task waits for the next worker that comes free
  }
}

void WorkerPool::workerLoop(ThreadList::iterator self) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    while (tasks_.empty()) {
      if (stopping_) {
        finished_.splice(finished_.end(), live_, self);
        stopped_.notify_all();
        return;
      }
      ++idle_;
      const bool woken = wake_.wait_for(lock, options_.idleTimeout,
                                        [this] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!woken && live_.size() > options_.core) {
        finished_.splice(finished_.end(), live_, self);
        stopped_.notify_all();
        return;
      }
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    ++taken_;
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

// Watches the queue while tasks wait with no idle worker: when none of them has been taken
// for stallTimeout, every worker is presumably blocked, and one more thread is started.
void WorkerPool::superviseLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (!starved()) {
      supervisorSleeping_ = true;
      superviseWake_.wait(lock);
      supervisorSleeping_ = false;
      continue;
    }
    const uint64_t seen = taken_;
    superviseWake_.wait_for(lock, options_.stallTimeout);
    if (!stopping_ && starved() && taken_ == seen) startWorker();
  }
}

void WorkerPool::joinFinished(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  ThreadList done;
  done.swap(finished_);
  // These threads are past their last use of the pool's state; joining them takes no time.
  lock.unlock();
  for (auto& thread : done) thread.join();
  lock.lock();
}

}  // namespace velto::http
