// The threads that run heavy requests (large uploads, downloads): a fixed number, at a lower
// scheduling priority than the serving threads, so that the work of a few connections can
// neither take every core from the light requests (polls, pushes, handshakes) nor hold up
// another connection of its lane. Heavy requests beyond the threads wait in the pool's queue,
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
  // Nice value of the pool's threads: with the serving threads at 0, a serving thread that
  // wakes takes a core from a pool thread at once, and the pool still gets about a tenth of
  // a busy core, all of an idle one.
  static constexpr int kNice = 10;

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
