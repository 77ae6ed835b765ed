// The group commit of the polls' `last_syncs` writes.
#include "store/last_sync_writer.h"

#include <iterator>

namespace velto::store {

LastSyncWriter::LastSyncWriter(BatchWriter write)
    : write_(std::move(write)), thread_([this] { run(); }) {}

LastSyncWriter::~LastSyncWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  // Returns only after run() has emptied the queue, so the last batch still uses live members.
  thread_.join();
}

void LastSyncWriter::queue(QueuedLastSync write) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_.push_back(std::move(write));
  }
  changed_.notify_all();
}

std::vector<QueuedLastSync> LastSyncWriter::take() {
  std::vector<QueuedLastSync> taken;
  std::lock_guard<std::mutex> lock(mutex_);
  taken.swap(queued_);
  return taken;
}

void LastSyncWriter::putBack(std::vector<QueuedLastSync> writes) {
  if (writes.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_.insert(queued_.begin(), std::make_move_iterator(writes.begin()),
                   std::make_move_iterator(writes.end()));
  }
  changed_.notify_all();
}

void LastSyncWriter::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || !queued_.empty(); });
    if (queued_.empty()) return;  // stopping, nothing left
    lock.unlock();
    std::vector<QueuedLastSync> batch = write_([this] { return take(); });
    // Outside the lock: a completion sends a reply on its way, and may queue nothing here.
    for (QueuedLastSync& write : batch) {
      if (write.written) write.written();
    }
    lock.lock();
  }
}

}  // namespace velto::store
