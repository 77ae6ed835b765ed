// Opening the store: the connection pool and its first connection, the writer connection,
// the index of live records, the upload queue and the polls' group commit.
#include "store/record_store.h"

#include <source_location>

#include "store/last_sync_writer.h"
#include "store/punches.h"
#include "store/schema.h"
#include "store/sqlite/connection_pool.h"
#include "store/sqlite/console.h"
#include "store/views/live_index.h"

namespace velto::store {

Store::Store(std::unique_ptr<ConnectionPool> pool, std::unique_ptr<Connection> writer,
             const LiveIndexOptions& index)
    : pool_(std::move(pool)),
      index_(std::make_unique<LiveIndex>(*pool_, index)),
      writer_(std::move(writer)),
      operations_(std::make_unique<StoreOperations>(*pool_, *index_, writerMutex_, *writer_)),
      lastSyncWrites_(
          std::make_unique<LastSyncWriter>([this](const LastSyncWriter::Take& take) {
            return operations_->writeLastSyncs(take);
          })),
      punches_(std::make_unique<PunchWriter>(*index_, writerMutex_, *writer_,
                                             lastSyncWrites_.get())) {}

// No upload is written any more, then the polls' queued writes are; the index stops its build
// before the pool it reads from goes.
Store::~Store() {
  punches_.reset();
  lastSyncWrites_.reset();
  operations_.reset();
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

size_t Store::uploadsWaiting() { return punches_->waiting(); }

std::optional<std::vector<Record>> Store::findLatestRecord(std::string_view serialNumber) {
  return operations_->findLatestRecord(serialNumber);
}

std::optional<int64_t> Store::findLatestRecordTime(std::string_view serialNumber) {
  return operations_->findLatestRecordTime(serialNumber);
}

std::optional<std::vector<Record>> Store::findDuplicateRecords(std::string_view serialNumber,
                                                               std::string_view employeeNumber,
                                                               int64_t unixTime) {
  return operations_->findDuplicateRecords(serialNumber, employeeNumber, unixTime);
}

base::Status Store::insertRecord(Record& record) { return operations_->insertRecord(record); }

std::optional<std::vector<LastSync>> Store::findLastSync(std::string_view serialNumber) {
  return operations_->findLastSync(serialNumber);
}

std::optional<int64_t> Store::findLastSyncTime(std::string_view serialNumber) {
  return operations_->findLastSyncTime(serialNumber);
}

base::Status Store::insertLastSync(const LastSync& lastSync) {
  return operations_->insertLastSync(lastSync);
}

base::Status Store::updateLastSync(std::string_view serialNumber, int64_t unixTime) {
  return operations_->updateLastSync(serialNumber, unixTime);
}

void Store::insertLastSyncThen(const LastSync& lastSync, std::function<void()> written) {
  lastSyncWrites_->queue({QueuedLastSync::Kind::kInsert, lastSync.SerialNumber,
                          lastSync.LastSyncTimestamp, std::move(written)});
}

void Store::updateLastSyncThen(std::string_view serialNumber, int64_t unixTime,
                               std::function<void()> written) {
  lastSyncWrites_->queue(
      {QueuedLastSync::Kind::kUpdate, std::string(serialNumber), unixTime, std::move(written)});
}

std::optional<std::vector<Record>> Store::findRecordsInRange(std::string_view serialNumber,
                                                             int64_t from, int64_t to) {
  return operations_->findRecordsInRange(serialNumber, from, to);
}

Store::ScanEnd Store::forEachRecordInRange(std::string_view serialNumber, int64_t from, int64_t to,
                                           const std::function<void(const Record&)>& visit,
                                           const std::function<void()>& restart) {
  return operations_->forEachRecordInRange(serialNumber, from, to, visit, restart);
}

base::Status Store::storeNewPunches(std::string_view serialNumber,
                                    const std::vector<Punch>& punches,
                                    std::vector<bool>& duplicate) {
  return punches_->store(serialNumber, punches, duplicate);
}

}  // namespace velto::store
