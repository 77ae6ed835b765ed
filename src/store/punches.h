// Storing the new punches of uploads: one write transaction on velto's writer decides which
// punches are duplicates and inserts the others, so concurrent uploads cannot both store a
// punch. Uploads that arrive together are written in one transaction (upload_queue.h), whose
// commit also carries the polls' `last_syncs` writes queued by then (last_sync_writer.h).
// Duplicates are found through the index of live records when it holds the snapshot being
// written, else by one scan of the batch's time span. Safe for use by many threads at once.
#pragma once

#include <cstddef>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "store/last_sync_writer.h"
#include "store/records.h"
#include "store/upload_queue.h"

namespace velto::store {

class Connection;
class LiveIndex;

class PunchWriter {
 public:
  // Writes on `writer` under `writerMutex`; these, `index` and `pollWrites` (whose queued
  // writes each commit carries; may be null) outlive this.
  PunchWriter(LiveIndex& index, std::mutex& writerMutex, Connection& writer,
              LastSyncWriter* pollWrites = nullptr);

  // See Store::storeNewPunches.
  base::Status store(std::string_view serialNumber, const std::vector<Punch>& punches,
                     std::vector<bool>& duplicate);
  // Uploads queued behind the one being written, not yet taken into a batch (tests).
  size_t waiting() { return queue_.queued(); }

 private:
  // Stores a batch of queued uploads in one transaction; sets each one's result. Then calls
  // the completions of the polls' writes its commit carried, the write lock released.
  void writeBatch(const std::vector<PendingUpload*>& batch);
  // The transaction of writeBatch; fills `carried` with the polls' writes it committed.
  void writeInTransaction(const std::vector<PendingUpload*>& batch,
                          std::vector<QueuedLastSync>& carried);

  LiveIndex& index_;
  std::mutex& writerMutex_;
  Connection& writer_;  // guarded by writerMutex_; velto's only writer
  LastSyncWriter* pollWrites_;
  UploadQueue queue_;
};

}  // namespace velto::store
