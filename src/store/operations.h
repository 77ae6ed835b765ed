// The store's operations on single statements: the look-ups of the handshake, the
// duplicate check, the download and the poll, each answered from the views when they hold the
// snapshot the request sees, else by its statement; and the one-statement writes, which, like
// every write, go through a write transaction of velto's writer (write_transaction.h), so the
// views stay exact whoever calls them. Safe for use by many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "store/records.h"

namespace velto::store {

class Connection;
class ConnectionPool;
class LiveIndex;
struct QueuedLastSync;

class StoreOperations {
 public:
  // Reads on `pool`, writes on `writer` under `writerMutex`; all of them outlive this.
  StoreOperations(ConnectionPool& pool, LiveIndex& index, std::mutex& writerMutex,
                  Connection& writer)
      : pool_(&pool), index_(&index), writerMutex_(&writerMutex), writer_(&writer) {}

  std::optional<std::vector<Record>> findLatestRecord(std::string_view serialNumber);
  std::optional<int64_t> findLatestRecordTime(std::string_view serialNumber);
  std::optional<std::vector<Record>> findDuplicateRecords(std::string_view serialNumber,
                                                          std::string_view employeeNumber,
                                                          int64_t unixTime);
  base::Status insertRecord(Record& record);
  std::optional<std::vector<LastSync>> findLastSync(std::string_view serialNumber);
  std::optional<int64_t> findLastSyncTime(std::string_view serialNumber);
  base::Status insertLastSync(const LastSync& lastSync);
  base::Status updateLastSync(std::string_view serialNumber, int64_t unixTime);
  // Takes the write lock, then the polls' `last_syncs` writes that `take` gives, writes them
  // in one transaction and gives them back (LastSyncWriter::BatchWriter).
  std::vector<QueuedLastSync> writeLastSyncs(
      const std::function<std::vector<QueuedLastSync>()>& take);
  std::optional<std::vector<Record>> findRecordsInRange(std::string_view serialNumber, int64_t from,
                                                        int64_t to);
  // See Store::forEachRecordInRange.
  static constexpr size_t kDownloadSliceRows = 2000;
  ScanEnd forEachRecordInRange(std::string_view serialNumber, int64_t from, int64_t to,
                               const std::function<void(const Record&)>& visit,
                               const std::function<void()>& restart);

 private:
  ConnectionPool* pool_;
  LiveIndex* index_;
  std::mutex* writerMutex_;
  Connection* writer_;  // guarded by *writerMutex_; velto's only writer
};

}  // namespace velto::store
