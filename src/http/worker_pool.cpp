// The elastic worker pool that runs request handlers off the I/O threads.
#include "http/worker_pool.h"

#include <system_error>
#include <utility>

namespace velto::http {

WorkerPool::WorkerPool(Options options) : options_(options) {}

WorkerPool::~WorkerPool() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  stopped_.wait(lock, [this] { return live_.empty(); });
  joinFinished(lock);
}

void WorkerPool::post(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mutex_);
  joinFinished(lock);
  if (idle_ > tasks_.size()) {
    tasks_.push_back(std::move(task));
    wake_.notify_one();
    return;
  }
  // The thread is started under the lock, so that it finds its own list entry filled in.
  auto self = live_.emplace(live_.end());
  try {
    *self = std::thread(&WorkerPool::workerLoop, this, std::move(task), self);
  } catch (const std::system_error&) {
    live_.erase(self);
    tasks_.push_back(std::move(task));  // the next worker that comes free takes it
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

void WorkerPool::workerLoop(std::function<void()> task, ThreadList::iterator self) {
  for (;;) {
    task();
    task = nullptr;
    std::unique_lock<std::mutex> lock(mutex_);
    while (tasks_.empty()) {
      ++idle_;
      const bool woken = wake_.wait_for(lock, options_.idleTimeout,
                                        [this] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!tasks_.empty()) break;
      if (stopping_ || (!woken && live_.size() > options_.spares)) {
        finished_.splice(finished_.end(), live_, self);
        stopped_.notify_all();
        return;
      }
    }
    task = std::move(tasks_.front());
    tasks_.pop_front();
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
