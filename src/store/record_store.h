// The record store: the SQLite file adms.db and every statement run on it, the one entry of
// the handlers; it opens the file and hands each operation to the part that does it
// (operations.h, punches.h, schema.h, last_sync_writer.h). Safe for use by many threads at once.
// Reads run on pooled connections of their own, velto's writes on one writer connection (busy
// timeout 5000 ms everywhere), and SQLite's file locks arbitrate with other programs. An in-memory
// index of the live records and `last_syncs` in memory (live_index.h) answer look-ups and polls for
// exactly the snapshot of the file a request sees; when they cannot, the request runs the statement
// itself. Failed and slow (> 200 ms) statements are reported on standard output, always showing the
// statement the operation stands for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "store/operations.h"
#include "store/records.h"

namespace velto::store {

class Connection;
class ConnectionPool;
class LiveIndex;
struct LiveIndexOptions;
class LastSyncWriter;
class PunchWriter;

class Store {
 public:
  // Opens (creating when missing) the database file and its first connection. On failure
  // prints the open-failure message and gives nothing; `error` then holds the reason.
  // `index` sets up the index of live records differently (tests).
  static std::unique_ptr<Store> openStore(const std::string& path,
                                          base::Status* error = nullptr,
                                          const LiveIndexOptions* index = nullptr);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Adds the table, its missing columns and its index; never drops or alters anything.
  base::Status upgradeSchema(RecordType type);

  // Finds give nothing when their statement cannot start, and the rows read so far when
  // reading fails part-way. Soft-deleted records are never seen.
  std::optional<std::vector<Record>> findLatestRecord(std::string_view serialNumber);
  // The RecordUnixTime of the first record findLatestRecord would give (the record created
  // last; among equal created_at values the first stored); nothing when it gives none.
  std::optional<int64_t> findLatestRecordTime(std::string_view serialNumber);
  std::optional<std::vector<Record>> findDuplicateRecords(std::string_view serialNumber,
                                                          std::string_view employeeNumber,
                                                          int64_t unixTime);
  // Sets record.ID (and the created/updated times) on success.
  base::Status insertRecord(Record& record);
  std::optional<std::vector<LastSync>> findLastSync(std::string_view serialNumber);
  // The LastSyncTimestamp of the first row findLastSync would give; nothing when it gives
  // none or fails. Answered from memory when `last_syncs` is kept there.
  std::optional<int64_t> findLastSyncTime(std::string_view serialNumber);
  base::Status insertLastSync(const LastSync& lastSync);
  base::Status updateLastSync(std::string_view serialNumber, int64_t unixTime);
  // The same writes for a poll, whose answer waits for them without a thread: queued and
  // committed together with the other polls' writes queued meanwhile (last_sync_writer.h).
  // `written` is called, on the writer's thread, once the commit is done or has failed.
  void insertLastSyncThen(const LastSync& lastSync, std::function<void()> written);
  void updateLastSyncThen(std::string_view serialNumber, int64_t unixTime,
                          std::function<void()> written);
  std::optional<std::vector<Record>> findRecordsInRange(std::string_view serialNumber,
                                                        int64_t from, int64_t to);

  // Streams the records of findRecordsInRange one by one, without holding them all.
  //
  // With `restart`, a download the index answers is read in slices of kDownloadSliceRows,
  // each in a read transaction of its own, so that velto's writer, and every reader queued
  // behind it, never waits for a long read. The answer is still the file's at one moment:
  // rows velto stores are never changed afterwards and take new rowids, so while only
  // velto's own writes happen in between, a row read by rowid later is the row the first
  // slice's snapshot had. When another program changes the file in between, `restart` is
  // called (forget the rows visited) and the download is read again in one snapshot.
  using ScanEnd = store::ScanEnd;
  static constexpr size_t kDownloadSliceRows = StoreOperations::kDownloadSliceRows;
  ScanEnd forEachRecordInRange(std::string_view serialNumber, int64_t from, int64_t to,
                               const std::function<void(const Record&)>& visit,
                               const std::function<void()>& restart = {});

  // Stores the punches of one upload that are not stored yet, in one write transaction
  // that covers the duplicate check too, so concurrent uploads cannot both store a punch.
  // Uploads that arrive while another is being written share the next transaction; if
  // that fails, each of them fails.
  // A punch is a duplicate when a live record (or an earlier punch of the same call) has
  // the same serial number, employee number and unix time. On success `duplicate[i]` tells
  // which punches were skipped; on failure nothing is stored.
  base::Status storeNewPunches(std::string_view serialNumber, const std::vector<Punch>& punches,
                               std::vector<bool>& duplicate);

  // Starts building the index of live records in the background (it is also started by
  // the first request that needs it). Requests go on meanwhile.
  void startIndexing();
  // Whether the index is settled: installed, or no build is running. While one runs, a
  // look-up of records would wait for it or compete with it, so callers that can hold a
  // request without a thread do so until whenIndexSettled() calls `resume` (once, from
  // another thread; it gives true, and keeps nothing, when already settled).
  bool indexSettled() const;
  bool whenIndexSettled(std::function<void()> resume);
  // Uploads queued behind the one being written, not yet taken into a batch (tests).
  size_t uploadsWaiting();
  // The index, for tests and measurements.
  LiveIndex& liveIndex() { return *index_; }

 private:
  Store(std::unique_ptr<ConnectionPool> pool, std::unique_ptr<Connection> writer,
        const LiveIndexOptions& index);

  std::unique_ptr<ConnectionPool> pool_;
  std::unique_ptr<LiveIndex> index_;
  std::mutex writerMutex_;
  std::unique_ptr<Connection> writer_;  // guarded by writerMutex_; velto's only writer
  std::unique_ptr<StoreOperations> operations_;
  std::unique_ptr<LastSyncWriter> lastSyncWrites_;  // its thread uses the above
  std::unique_ptr<PunchWriter> punches_;            // carries lastSyncWrites_'s writes
};

}  // namespace velto::store
