// The seven operations the handlers call (and the polls' writes, committed together), the
// streaming form of the range query and the handshake's look-up, each answered from the index
// of live records when it holds the snapshot the request sees, else by its statement.
#include "store/operations.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>

#include "base/zoned_time.h"
#include "store/last_sync_statements.h"
#include "store/last_sync_writer.h"
#include "store/row_reader.h"
#include "store/sqlite/statements.h"
#include "store/statement_runner.h"
#include "store/views/live_index.h"

namespace velto::store {
namespace {

// A find's rows collected into a list; no list when the statement did not start.
template <class T, class Reader>
std::optional<std::vector<T>> collect(ConnectionPool& pool, StatementTrace& trace,
                                      std::string_view sql, std::span<const SqlValue> params) {
  std::vector<T> rows;
  std::optional<Reader> reader;
  const ScanEnd end = runFind(pool, trace, sql, params, [&](sqlite3_stmt* stmt, int64_t i) {
    if (i == 0) reader.emplace(stmt);
    reader->read(stmt, rows.emplace_back());
  });
  if (end == ScanEnd::kNotStarted) return std::nullopt;
  return rows;
}

// Whether a download's rows are better read by one walk over their rowid range than by one
// look-up each: many rows, in rowid order, that fill at least a quarter of their range (a
// look-up costs a few rows of a walk).
bool denseAndAscending(std::span<const int64_t> rowids) {
  if (rowids.size() < 64 || !std::is_sorted(rowids.begin(), rowids.end())) return false;
  return static_cast<uint64_t>(rowids.back() - rowids.front()) / 4 < rowids.size();
}

// Reads the download's rows that the index names, in its order, giving each to `onRow` as
// the current row of a statement; rows of another serial number with the same hash are
// skipped. Dense ascending rowids are read by one walk over their range, which gives only
// rows named (the first column is the rowid). Gives SQLite's result.
template <class OnRow>
int readRowsOfSerial(Connection& connection, std::span<const int64_t> rowids,
                     std::string_view serialNumber, int64_t from, int64_t to, OnRow&& onRow) {
  if (rowids.empty()) return SQLITE_OK;
  if (denseAndAscending(rowids)) {
    sqlite3_stmt* stmt = connection.cached(sql::kRecordsOfSerialInRowidRange);
    if (stmt == nullptr) return sqlite3_errcode(connection.db());
    StatementReset reset(stmt);
    const SqlValue walk[] = {rowids.front(), rowids.back(), serialNumber, from, to};
    if (int rc = bindParams(stmt, walk); rc != SQLITE_OK) return rc;
    for (;;) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) return SQLITE_OK;
      if (rc != SQLITE_ROW) return rc;
      // A row stored since the rowids were taken (rowids are not always handed out in
      // ascending order) is not the download's.
      if (!std::binary_search(rowids.begin(), rowids.end(), sqlite3_column_int64(stmt, 0))) {
        continue;
      }
      onRow(stmt);
    }
  }
  sqlite3_stmt* stmt = connection.cached(sql::kRecordOfSerial);
  if (stmt == nullptr) return sqlite3_errcode(connection.db());
  for (int64_t rowid : rowids) {
    StatementReset reset(stmt);
    const SqlValue lookup[] = {rowid, serialNumber};
    if (int rc = bindParams(stmt, lookup); rc != SQLITE_OK) return rc;
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) continue;  // a row of another serial with the same hash
    if (rc != SQLITE_ROW) return rc;
    onRow(stmt);
  }
  return SQLITE_OK;
}

// One download of a serial's records in a time range, each row given to `visit` as it is
// read: through the index, in slices of kDownloadSliceRows while only velto's own writes
// happen between them, else by the statement. `trace` is the operation's; its row count is
// the rows visited so far.
class RangeDownload {
 public:
  RangeDownload(ConnectionPool& pool, LiveIndex& index, StatementTrace& trace,
                std::span<const SqlValue> params, std::string_view serialNumber, int64_t from,
                int64_t to, const std::function<void(const Record&)>& visit)
      : pool_(&pool),
        index_(&index),
        trace_(&trace),
        params_(params),
        serialNumber_(serialNumber),
        serial_(index.serialKey(serialNumber)),
        from_(from),
        to_(to),
        visit_(&visit) {}

  // Reads the download once: the first slice in the look-up's snapshot, then, when
  // `sliced`, each further one in a read transaction of its own (unsliced, the first is
  // all). Nothing when another program changed the file between two slices: the rows
  // visited are then not the file's at one moment.
  std::optional<ScanEnd> readOnce(bool sliced) {
    Slices slices;
    ScanSlot slot;  // held while the statement runs, when the index cannot answer
    const IndexRead read = readFirstSlice(sliced, slices, slot);
    if (read == IndexRead::kFailed) return ScanEnd::kFailed;
    if (read == IndexRead::kNotStarted) return ScanEnd::kNotStarted;
    if (read == IndexRead::kPlain) return streamByStatement();
    return readLaterSlices(slices);
  }

  // Forgets the rows visited, before the download is read again.
  void forgetRows() {
    rows_ = 0;
    trace_->setRows(0);
  }

 private:
  static constexpr size_t kSliceRows = StoreOperations::kDownloadSliceRows;

  // The rows the index names, how many of them are read, and the validity protocol's
  // lineage of the snapshot the first slice was read in.
  struct Slices {
    std::vector<int64_t> rowids;
    size_t done = 0;
    uint64_t lineage = 0;
  };

  IndexRead readFirstSlice(bool sliced, Slices& slices, ScanSlot& slot) {
    return lookUp(
        *pool_, *index_, *trace_,
        [&](const PunchIndex& index) {
          slices.rowids.clear();
          return index.rangeRowids(serial_, from_, to_, slices.rowids);
        },
        [&](Connection& connection) {
          slices.done = sliced ? std::min(slices.rowids.size(), kSliceRows) : slices.rowids.size();
          return readRows(connection, std::span<const int64_t>(slices.rowids).first(slices.done));
        },
        slot, &slices.lineage);
  }

  // The slices after the first; nothing as soon as one finds the file changed by another
  // program since the first.
  std::optional<ScanEnd> readLaterSlices(Slices& slices) {
    while (slices.done < slices.rowids.size()) {
      index_->betweenSlices();
      const size_t n = std::min(slices.rowids.size() - slices.done, kSliceRows);
      const IndexRead slice = readSlice(
          std::span<const int64_t>(slices.rowids).subspan(slices.done, n), slices.lineage);
      if (slice == IndexRead::kNotStarted || slice == IndexRead::kFailed) return ScanEnd::kFailed;
      if (slice == IndexRead::kPlain) return std::nullopt;
      slices.done += n;
    }
    return ScanEnd::kComplete;
  }

  // One later slice, in a read transaction of its own; kPlain unless the index holds this
  // snapshot too, with only velto's own writes since the first slice's (`lineage`).
  IndexRead readSlice(std::span<const int64_t> rowids, uint64_t lineage) {
    return inReadSnapshot(*pool_, *trace_, [&](Connection& connection) {
      if (!index_->holdsSince(readFileState(connection.db()), lineage)) return IndexRead::kPlain;
      return rowsRead(connection, *trace_, readRows(connection, rowids));
    });
  }

  ScanEnd streamByStatement() {
    std::optional<RecordReader> reader;
    return runFind(*pool_, *trace_, sql::kStreamRecordsInRange, params_,
                   [&](sqlite3_stmt* stmt, int64_t) { visitRow(stmt, reader); });
  }

  // Reads and visits the rows of `rowids` on `connection`; gives SQLite's result.
  int readRows(Connection& connection, std::span<const int64_t> rowids) {
    std::optional<RecordReader> reader;
    return readRowsOfSerial(connection, rowids, serialNumber_, from_, to_,
                            [&](sqlite3_stmt* stmt) { visitRow(stmt, reader); });
  }

  void visitRow(sqlite3_stmt* stmt, std::optional<RecordReader>& reader) {
    if (!reader) reader.emplace(stmt);
    reader->read(stmt, record_);
    // The visitor's own work (a caller writing the row out) is not the statement's time.
    const auto start = std::chrono::steady_clock::now();
    (*visit_)(record_);
    trace_->excludeTime(std::chrono::steady_clock::now() - start);
    trace_->setRows(++rows_);
  }

  ConnectionPool* pool_;
  LiveIndex* index_;
  StatementTrace* trace_;
  std::span<const SqlValue> params_;  // the statement's, when the index cannot answer
  std::string_view serialNumber_;
  uint64_t serial_;  // the index's key of serialNumber_
  int64_t from_;
  int64_t to_;
  const std::function<void(const Record&)>* visit_;
  Record record_;  // reused: its texts keep their capacity from row to row
  int64_t rows_ = 0;
};

}  // namespace

std::optional<std::vector<Record>> StoreOperations::findLatestRecord(
    std::string_view serialNumber) {
  const SqlValue params[] = {serialNumber};
  StatementTrace trace(sql::kFindLatestRecord, params);
  return collect<Record, RecordReader>(*pool_, trace, sql::kFindLatestRecord, params);
}

std::optional<std::vector<Record>> StoreOperations::findDuplicateRecords(
    std::string_view serialNumber, std::string_view employeeNumber, int64_t unixTime) {
  const SqlValue params[] = {serialNumber, employeeNumber, unixTime};
  StatementTrace trace(sql::kFindDuplicateRecords, params);
  return collect<Record, RecordReader>(*pool_, trace, sql::kFindDuplicateRecords, params);
}

base::Status StoreOperations::insertRecord(Record& record) {
  // One reading of the clock for both times: the two columns are always equal.
  const base::ZonedTime now = base::nowLocal();
  const auto params = recordInsertParams(now, record.SerialNumber, record);
  StatementTrace trace(sql::kInsertRecord, params);
  int64_t id = 0;
  IndexedRow row = ownRow(*index_, 0, record.SerialNumber, record.RecordEmployeeNumber,
                          record.RecordUnixTime, now);
  WriteTransaction write(*writerMutex_, *writer_, *index_);
  base::Status status = runWrite(write, trace, sql::kInsertRecord, params, &id, &row);
  if (status.isOk()) {
    record.ID = static_cast<uint64_t>(id);
    record.CreatedAt = record.UpdatedAt = now;
    record.DeletedAt.reset();
  }
  return status;
}

std::optional<std::vector<LastSync>> StoreOperations::findLastSync(std::string_view serialNumber) {
  const SqlValue params[] = {serialNumber};
  StatementTrace trace(sql::kFindLastSync, params);
  return collect<LastSync, LastSyncReader>(*pool_, trace, sql::kFindLastSync, params);
}

base::Status StoreOperations::insertLastSync(const LastSync& lastSync) {
  const SqlValue params[] = {std::string_view(lastSync.SerialNumber), lastSync.LastSyncTimestamp};
  StatementTrace trace(sql::kInsertLastSync, params);
  const LiveIndex::LastSyncWrite change{LiveIndex::LastSyncWrite::Kind::kInserted,
                                        lastSync.SerialNumber, lastSync.LastSyncTimestamp};
  WriteTransaction write(*writerMutex_, *writer_, *index_);
  return runWrite(write, trace, sql::kInsertLastSync, params, nullptr, nullptr, &change);
}

base::Status StoreOperations::updateLastSync(std::string_view serialNumber, int64_t unixTime) {
  const SqlValue params[] = {unixTime, serialNumber};
  StatementTrace trace(sql::kUpdateLastSync, params);
  const LiveIndex::LastSyncWrite change{LiveIndex::LastSyncWrite::Kind::kUpdated, serialNumber,
                                        unixTime};
  WriteTransaction write(*writerMutex_, *writer_, *index_);
  return runWrite(write, trace, sql::kUpdateLastSync, params, nullptr, nullptr, &change);
}

std::vector<QueuedLastSync> StoreOperations::writeLastSyncs(
    const std::function<std::vector<QueuedLastSync>()>& take) {
  WriteTransaction transaction(*writerMutex_, *writer_, *index_);
  std::vector<QueuedLastSync> batch = take();
  if (batch.empty()) return batch;  // an upload's commit carried them
  LastSyncStatements statements(batch, std::source_location::current());
  (void)runWrites(transaction, statements.steps(), nullptr, statements.changes());
  return batch;
}

std::optional<int64_t> StoreOperations::findLastSyncTime(std::string_view serialNumber) {
  const SqlValue params[] = {serialNumber};
  StatementTrace trace(sql::kFindLastSync, params);
  trace.setRows(0);
  std::optional<int64_t> first;
  if (index_->readLastSyncCommitted(serialNumber, first)) {
    trace.setRows(first ? 1 : 0);
    return first;
  }
  {
    base::Status error;
    ConnectionPool::Lease lease = pool_->acquire(error);
    if (lease) {
      ReadSnapshot snapshot(lease->db());
      if (int rc = snapshot.begin(); rc != SQLITE_OK) {
        // The statement would have met the same lock: one busy timeout, not a second one.
        trace.fail(sqliteError(lease->db(), rc));
        return std::nullopt;
      }
      if (index_->readLastSyncAt(readFileState(lease->db()), serialNumber, first)) {
        trace.setRows(first ? 1 : 0);
        return first;
      }
    }
  }
  // The plain way: the statement, whose failure counts as no row. A full scan of a small
  // table: it takes no scan slot.
  const auto rows = collect<LastSync, LastSyncReader>(*pool_, trace, sql::kFindLastSync, params);
  if (!rows || rows->empty()) return std::nullopt;
  return rows->front().LastSyncTimestamp;
}

std::optional<int64_t> StoreOperations::findLatestRecordTime(std::string_view serialNumber) {
  const SqlValue params[] = {serialNumber};
  StatementTrace trace(sql::kFindLatestRecord, params);
  trace.setRows(0);
  const uint64_t serial = index_->serialKey(serialNumber);
  PunchIndex::Latest latest = PunchIndex::Latest::kNone;
  int64_t rowid = 0;
  uint64_t rows = 0;
  std::optional<int64_t> found;
  ScanSlot slot;
  const IndexRead read = lookUp(
      *pool_, *index_, trace,
      [&](const PunchIndex& index) {
        latest = index.latest(serial, &rowid);
        rows = index.liveRows(serial);
        return latest != PunchIndex::Latest::kUnknown;
      },
      [&](Connection& connection) {
        found.reset();
        if (latest == PunchIndex::Latest::kNone) return SQLITE_OK;
        sqlite3_stmt* stmt = connection.cached(sql::kRecordOfSerial);
        if (stmt == nullptr) return sqlite3_errcode(connection.db());
        StatementReset reset(stmt);
        const SqlValue lookup[] = {rowid, serialNumber};
        if (int rc = bindParams(stmt, lookup); rc != SQLITE_OK) return rc;
        const int rc = sqlite3_step(stmt);
        // A row of another serial number with the same hash: the statement answers.
        if (rc == SQLITE_DONE) return kAnswerPlain;
        if (rc != SQLITE_ROW) return rc;
        Record record;
        RecordReader(stmt).read(stmt, record);
        found = record.RecordUnixTime;
        return SQLITE_OK;
      },
      slot);
  if (read == IndexRead::kFailed || read == IndexRead::kNotStarted) return std::nullopt;
  if (read == IndexRead::kAnswered) {
    trace.setRows(static_cast<int64_t>(rows));
    return found;
  }
  const auto records = collect<Record, RecordReader>(*pool_, trace, sql::kFindLatestRecord, params);
  if (!records || records->empty()) return std::nullopt;
  return records->front().RecordUnixTime;
}

std::optional<std::vector<Record>> StoreOperations::findRecordsInRange(
    std::string_view serialNumber, int64_t from, int64_t to) {
  std::vector<Record> rows;
  const ScanEnd end =
      forEachRecordInRange(serialNumber, from, to, [&](const Record& r) { rows.push_back(r); },
                           [&] { rows.clear(); });
  if (end == ScanEnd::kNotStarted) return std::nullopt;
  return rows;
}

ScanEnd StoreOperations::forEachRecordInRange(std::string_view serialNumber, int64_t from,
                                              int64_t to,
                                              const std::function<void(const Record&)>& visit,
                                              const std::function<void()>& restart) {
  const SqlValue params[] = {serialNumber, from, to};
  // The console shows the statement this operation stands for, whichever way it runs.
  StatementTrace trace(sql::kFindRecordsInRange, params);
  trace.setRows(0);
  RangeDownload download(*pool_, *index_, trace, params, serialNumber, from, to, visit);
  // Sliced only when the caller can start again (see the header).
  bool sliced = static_cast<bool>(restart);
  for (;;) {
    if (const std::optional<ScanEnd> end = download.readOnce(sliced)) return *end;
    // Another program changed the file between two slices: start again, in one snapshot.
    restart();
    download.forgetRows();
    sliced = false;
  }
}

}  // namespace velto::store
