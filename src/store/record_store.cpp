// Opening the store: the connection pool and its first connection, the writer connection,
// the index of live records, the upload queue and the polls' group commit.
#include "store/record_store.h"

#include <source_location>

#include "store/sqlite/connection_pool.h"
#include "store/last_sync_writer.h"
#include "store/schema.h"
#include "store/sqlite/console.h"
#include "store/views/live_index.h"
#include "store/upload_queue.h"

namespace velto::store {

Store::Store(std::unique_ptr<ConnectionPool> pool, std::unique_ptr<Connection> writer,
             const LiveIndexOptions& index)
    : pool_(std::move(pool)),
      index_(std::make_unique<LiveIndex>(*pool_, index)),
      writer_(std::move(writer)),
      uploads_(std::make_unique<UploadQueue>(
          [this](const std::vector<PendingUpload*>& batch) { writeUploads(batch); })),
      lastSyncWrites_(std::make_unique<LastSyncWriter>(
          [this](const std::vector<QueuedLastSync>& batch) { writeLastSyncs(batch); })) {}

// The polls' queued writes are written first; the index stops its build before the pool it
// reads from goes.
Store::~Store() {
  lastSyncWrites_.reset();
  index_.reset();
}

std::unique_ptr<Store> Store::openStore(const std::string& path, base::Status* error,
                                        const LiveIndexOptions* index) {
  std::unique_ptr<ConnectionPool> pool;
  base::Status status = ConnectionPool::open(path, pool);
  std::unique_ptr<Connection> writer;
  if (status.isOk()) status = Connection::open(path, writer);
  if (!status.isOk()) {
    printOpenFailure(std::source_location::current(), status.message());
    if (error != nullptr) *error = std::move(status);
    return nullptr;
  }
  if (error != nullptr) *error = base::Status::ok();
  return std::unique_ptr<Store>(
      new Store(std::move(pool), std::move(writer), index ? *index : LiveIndexOptions{}));
}

base::Status Store::upgradeSchema(RecordType type) {
  return upgradeTable(*pool_, writerMutex_, *writer_, *index_, type);
}

void Store::startIndexing() { index_->startBuild(); }

bool Store::indexSettled() const { return index_->settled(); }

bool Store::whenIndexSettled(std::function<void()> resume) {
  return index_->whenSettled(std::move(resume));
}

size_t Store::uploadsWaiting() { return uploads_->queued(); }

}  // namespace velto::store
