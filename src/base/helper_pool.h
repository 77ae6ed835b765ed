// The threads that help the store's background work along: the index's build (its two
// halves, the sort of each terminal's punches), the leaves of a fingerprint and the removal of
// changed ranges. One pool for the process, in place of threads started and joined per job:
// its threads are started once, when first needed, and sleep between jobs.
//
// A job never waits for a busy pool: the calling thread runs every part that no idle helper
// has taken, so a job on a full pool runs on its own thread alone, as slowly as that is but no
// later than the work itself. Helpers run at the caller's priority (thread_priority.h): a
// build's parts yield the cores to requests as the build does, a catch-up's do not.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velto::base {

class HelperPool {
 public:
  // The process's pool: as many helpers per priority as the machine has cores less one.
  static HelperPool& shared();

  explicit HelperPool(unsigned helpersPerPriority);
  ~HelperPool();
  HelperPool(const HelperPool&) = delete;
  HelperPool& operator=(const HelperPool&) = delete;

  // Calls part(i) once for each i in [0, parts), on this thread and on idle helpers, and
  // returns when every call has returned. Which thread runs which part is not fixed; a part
  // that needs something of its own (a connection) takes it by its number.
  void run(unsigned parts, const std::function<void(unsigned)>& part);

 private:
  struct Job;
  struct Lane {
    bool background = false;
    std::vector<std::thread> threads;
    unsigned idle = 0;
    std::deque<Job*> jobs;  // with parts not yet taken
    std::condition_variable wake;
  };

  void serve(Lane& lane);
  // Takes the next part of `job` and runs it; false when none was left.
  bool runNext(Job& job);

  const unsigned helpers_;
  std::mutex mutex_;
  Lane lanes_[2];  // [0] at the normal priority, [1] at the background one
  bool stop_ = false;
};

}  // namespace velto::base
