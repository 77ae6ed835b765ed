// Jobs shared out part by part among the caller and idle helper threads.
#include "base/helper_pool.h"

#include <algorithm>
#include <atomic>

#include "base/thread_priority.h"

namespace velto::base {

struct HelperPool::Job {
  const std::function<void(unsigned)>& part;
  const unsigned parts;
  std::atomic<unsigned> next{0};
  // Guarded by the pool's mutex: parts finished, and helpers that hold the job (they may
  // still look for a part after the last one was taken).
  unsigned finished = 0;
  unsigned holders = 0;
  std::condition_variable done;

  bool over() const { return finished == parts && holders == 0; }
};

HelperPool& HelperPool::shared() {
  // Never destroyed: a job may still run while the process exits.
  static HelperPool* const pool =
      new HelperPool(std::max(1u, std::thread::hardware_concurrency()) - 1);
  return *pool;
}

HelperPool::HelperPool(unsigned helpersPerPriority) : helpers_(helpersPerPriority) {
  lanes_[1].background = true;
}

HelperPool::~HelperPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  for (Lane& lane : lanes_) {
    lane.wake.notify_all();
    for (std::thread& t : lane.threads) t.join();
  }
}

bool HelperPool::runNext(Job& job) {
  const unsigned i = job.next.fetch_add(1);
  if (i >= job.parts) return false;
  job.part(i);
  std::lock_guard<std::mutex> lock(mutex_);
  ++job.finished;
  if (job.over()) job.done.notify_all();
  return true;
}

void HelperPool::run(unsigned parts, const std::function<void(unsigned)>& part) {
  if (parts == 0) return;
  Job job{part, parts};
  Lane& lane = lanes_[threadNice() >= kBackgroundNice ? 1 : 0];
  if (parts > 1 && helpers_ > 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    lane.jobs.push_back(&job);
    // Helpers are started when first wanted, up to the pool's size.
    const unsigned wanted = std::min(parts - 1, helpers_);
    while (lane.idle < wanted && lane.threads.size() < helpers_) {
      ++lane.idle;  // counted at once, so that the next job does not start it again
      lane.threads.emplace_back([this, &lane] { serve(lane); });
    }
    lane.wake.notify_all();
  }
  while (runNext(job)) {
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // No part is left to take; the job leaves the queue before it goes out of scope.
  std::erase(lane.jobs, &job);
  job.done.wait(lock, [&] { return job.over(); });
}

void HelperPool::serve(Lane& lane) {
  if (lane.background) lowerThreadPriority();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    lane.wake.wait(lock, [&] { return stop_ || !lane.jobs.empty(); });
    if (stop_) return;
    Job* job = lane.jobs.front();
    ++job->holders;
    --lane.idle;
    lock.unlock();
    const bool ran = runNext(*job);
    lock.lock();
    ++lane.idle;
    // Every part is taken: the job leaves the queue (its caller may have removed it already).
    if (!ran) std::erase(lane.jobs, job);
    if (--job->holders == 0 && job->over()) job->done.notify_all();
  }
}

}  // namespace velto::base
