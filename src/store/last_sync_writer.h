// The polls' writes of `last_syncs`, written behind the poll's answer. A poll's answer
// depends only on what it read, never on its own write (whose failure the poll ignores), so
// it does not wait for the write nor for its commit: the write is queued and a thread of
// its own writes every write queued so far, in their order, in one transaction. At start-up
// thousands of terminals poll for the first time at once; one commit per batch, and no
// serving thread waiting on any, is what keeps their polls and handshakes prompt.
//
// A write still queued is not in the file and not in the views: a poll of the same
// terminal before it is written finds the file as it is, as two overlapping polls would.
// Thread-safe.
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
};

class LastSyncWriter {
 public:
  // Writes one batch; runs on the writer's thread, one batch at a time.
  using BatchWriter = std::function<void(const std::vector<QueuedLastSync>&)>;
  explicit LastSyncWriter(BatchWriter write);
  // Writes what is still queued, then stops.
  ~LastSyncWriter();
  LastSyncWriter(const LastSyncWriter&) = delete;
  LastSyncWriter& operator=(const LastSyncWriter&) = delete;

  void queue(QueuedLastSync write);
  // Returns once every write queued before the call has been written (or has failed).
  void flush();

 private:
  void run();

  BatchWriter write_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<QueuedLastSync> queued_;  // guarded by mutex_
  uint64_t queuedCount_ = 0;            // guarded by mutex_; writes ever queued
  uint64_t writtenCount_ = 0;           // guarded by mutex_; writes ever written
  bool stop_ = false;                   // guarded by mutex_
  std::thread thread_;                  // last: starts once the rest is set up
};

}  // namespace velto::store
