// Uploads waiting to be stored. Concurrent uploads are written together: the first waiting
// caller writes every upload queued so far in one write transaction (one duplicate check,
// one commit), the others wait for its result. A commit costs the same for one punch or
// thousands, so under load this is what keeps the write lock short. Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "store/records.h"

namespace velto::store {

// One upload: what to store, and where its outcome goes. Lives on its caller's stack.
struct PendingUpload {
  std::string_view serialNumber;
  const std::vector<Punch>* punches;
  std::vector<bool>* duplicate;  // set by the batch writer, one flag per punch
  base::Status result;
  bool done = false;  // guarded by the queue's mutex
};

class UploadQueue {
 public:
  // Writes one batch and sets each upload's result and duplicate flags. Runs on the thread
  // of one of the waiting callers, one batch at a time.
  using BatchWriter = std::function<void(const std::vector<PendingUpload*>&)>;
  explicit UploadQueue(BatchWriter write) : write_(std::move(write)) {}

  // Queues `upload` and returns once a batch that holds it has been written, by this
  // caller or another. Gives the upload's result.
  base::Status store(PendingUpload& upload);
  // Uploads queued and not yet taken into a batch (tests).
  size_t queued();

 private:
  BatchWriter write_;
  std::mutex mutex_;
  std::condition_variable finished_;     // a batch was written (or failed)
  std::vector<PendingUpload*> waiting_;  // guarded by mutex_
  bool writing_ = false;                 // a caller is writing a batch; guarded by mutex_
};

}  // namespace velto::store
