// Uploads waiting to be stored. Concurrent uploads are written together: the first waiting
// caller stores every upload queued so far in one write transaction (one scan for
// duplicates, one commit), the others wait for its result. A commit costs the same for one
// punch or thousands, so under load this is what keeps the write lock short.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "store/records.h"

namespace velto::store {

struct PendingUpload {
  std::string_view serialNumber;
  const std::vector<Punch>* punches;
  std::vector<bool>* duplicate;
  base::Status result;
  bool done = false;  // guarded by UploadQueue::mutex
};

struct UploadQueue {
  std::mutex mutex;
  std::condition_variable finished;     // a batch was stored (or failed)
  std::vector<PendingUpload*> waiting;  // guarded by mutex
  bool writing = false;                 // a caller is storing a batch; guarded by mutex
};

}  // namespace velto::store
