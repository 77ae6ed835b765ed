// The worker pool's threads.
#include "http/worker_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>

namespace velto::http {

WorkerPool::WorkerPool(size_t threads) {
  if (threads == 0) threads = std::max<size_t>(2, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      // Per thread on Linux, and allowed without privilege. Should it fail, the pool still
      // bounds how many heavy requests run at once.
      const sched_param normal{.sched_priority = 0};
      (void)::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &normal);
      ioc_.run();
    });
  }
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::stop() {
  std::lock_guard<std::mutex> lock(stopMutex_);
  work_.reset();
  ioc_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace velto::http
