// The group commit of the polls' `last_syncs` writes.
#include "store/last_sync_writer.h"

namespace velto::store {

LastSyncWriter::LastSyncWriter(BatchWriter write)
    : write_(std::move(write)), thread_([this] { run(); }) {}

LastSyncWriter::~LastSyncWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void LastSyncWriter::queue(QueuedLastSync write) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_.push_back(std::move(write));
  }
  changed_.notify_all();
}

void LastSyncWriter::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || !queued_.empty(); });
    if (queued_.empty()) return;  // stopping, nothing left
    lock.unlock();
    std::vector<QueuedLastSync> batch = write_([this] {
      std::vector<QueuedLastSync> taken;
      std::lock_guard<std::mutex> hold(mutex_);
      taken.swap(queued_);
      return taken;
    });
    // Outside the lock: a completion sends a reply on its way, and may queue nothing here.
    for (QueuedLastSync& write : batch) {
      if (write.written) write.written();
    }
    lock.lock();
  }
}

}  // namespace velto::store
