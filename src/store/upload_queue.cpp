// The group commit of uploads.
#include "store/upload_queue.h"

namespace velto::store {

base::Status UploadQueue::store(PendingUpload& upload) {
  std::unique_lock<std::mutex> lock(mutex_);
  waiting_.push_back(&upload);
  while (!upload.done) {
    if (writing_) {
      finished_.wait(lock);
      continue;
    }
    // No batch is being written: this caller writes every upload queued so far.
    writing_ = true;
    std::vector<PendingUpload*> batch;
    batch.swap(waiting_);
    lock.unlock();
    write_(batch);
    lock.lock();
    for (PendingUpload* u : batch) u->done = true;
    writing_ = false;
    finished_.notify_all();
  }
  return upload.result;
}

size_t UploadQueue::queued() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size();
}

}  // namespace velto::store
