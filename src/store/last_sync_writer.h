// The polls' writes of `last_syncs`, committed before their answers go out. A poll that
// writes queues its write with what to do once it is committed (send the answer) and
// returns: its reply waits without a thread (ResponseWriter::sendAfter). A thread of the
// writer's own takes the write lock, then every write queued so far, writes them in their
// order in one transaction and calls each one's completion; the polls that arrive while a
// commit runs share the next one. The writes are taken only once the lock is held, and an
// upload's commit carries those queued by then too (take, punches.h): a poll that arrives
// while an upload is being written goes in that upload's commit, or else in the very next.
// At start-up thousands of terminals poll for the first time at once; one commit per batch,
// and no serving thread waiting on any, is what keeps their polls and handshakes prompt.
//
// A completion is called once its batch has committed or failed: the store reports a failure
// on the console, and the poll answers all the same (the next poll then finds the old time and
// asks again). Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velto::store {

struct QueuedLastSync {
  enum class Kind { kInsert, kUpdate } kind;
  std::string serialNumber;
  int64_t timestamp;
  // Called on the writer's thread once the batch holding the write is committed or failed.
  std::function<void()> written;
};

class LastSyncWriter {
 public:
  // Gives the writes queued so far, in their order, and empties the queue.
  using Take = std::function<std::vector<QueuedLastSync>()>;
  // Takes the write lock, then the batch from `take`, writes it in one transaction and gives
  // it back; runs on the writer's thread, one batch at a time.
  using BatchWriter = std::function<std::vector<QueuedLastSync>(const Take& take)>;
  explicit LastSyncWriter(BatchWriter write);
  // Writes what is still queued and calls its completions, then stops.
  ~LastSyncWriter();
  LastSyncWriter(const LastSyncWriter&) = delete;
  LastSyncWriter& operator=(const LastSyncWriter&) = delete;

  void queue(QueuedLastSync write);
  // The writes queued so far, in their order, for another transaction to carry (it holds the
  // write lock); it calls their completions once it has committed.
  std::vector<QueuedLastSync> take();
  // Writes taken that their transaction could not carry after all: queued again ahead of
  // the rest, for the writer's thread.
  void putBack(std::vector<QueuedLastSync> writes);

 private:
  void run();

  BatchWriter write_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<QueuedLastSync> queued_;  // guarded by mutex_
  bool stop_ = false;                   // guarded by mutex_
  std::thread thread_;                  // last: starts once the rest is set up
};

}  // namespace velto::store
