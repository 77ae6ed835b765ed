// The threads that run heavy requests (large uploads, downloads): a fixed number, scheduled
// below the serving threads, so that the work of a few connections can neither take every
// core from the light requests (polls, pushes, handshakes) nor hold up another connection of
// its lane. Heavy requests beyond the threads wait in the pool's queue,
// each holding no thread. Thread-safe.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace velto::http {

class WorkerPool {
 public:
  // The pool's threads run under the batch scheduling policy: the scheduler treats them as
  // CPU-bound, so a serving thread that wakes preempts them at once, while their share of the
  // CPU stays that of a normal thread. A lower share (a higher nice value) was tried and
  // measured worse: a heavy request holds SQLite's locks while it computes (a download's read
  // transaction, an upload slice's write), and every light request that needs the lock then
  // waits for the starved thread (bench/isolation.sh, docs/performance.md).
  // `threads`: 0 for one per core, at least two.
  explicit WorkerPool(size_t threads);
  // Stops and joins the threads; queued work is dropped.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `work` on a pool thread, in the order posted.
  template <typename Work>
  void post(Work&& work) {
    boost::asio::post(ioc_, std::forward<Work>(work));
  }
  // Ends the threads after the work they are running; later work is dropped. Idempotent.
  void stop();
  size_t threadCount() const { return threads_.size(); }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      ioc_.get_executor()};
  std::vector<std::thread> threads_;
  std::mutex stopMutex_;
};

}  // namespace velto::http
