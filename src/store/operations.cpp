// The seven operations the handlers call, and the streaming form of the range query.
#include <chrono>
#include <optional>

#include "base/zoned_time.h"
#include "store/query.h"
#include "store/record_store.h"
#include "store/row_reader.h"
#include "store/statements.h"

namespace velto::store {
namespace {

// A find's rows collected into a list; no list when the statement did not start.
template <class T, class Reader>
std::optional<std::vector<T>> collect(ConnectionPool& pool, StatementTrace& trace,
                                      std::string_view sql, std::span<const SqlValue> params) {
  std::vector<T> rows;
  std::optional<Reader> reader;
  const Store::ScanEnd end = runFind(pool, trace, sql, params, [&](sqlite3_stmt* stmt, int64_t i) {
    if (i == 0) reader.emplace(stmt);
    reader->read(stmt, rows.emplace_back());
  });
  if (end == Store::ScanEnd::kNotStarted) return std::nullopt;
  return rows;
}

}  // namespace

std::optional<std::vector<Record>> Store::findLatestRecord(std::string_view serialNumber) {
  const SqlValue params[] = {serialNumber};
  StatementTrace trace(sql::kFindLatestRecord, params);
  return collect<Record, RecordReader>(*pool_, trace, sql::kFindLatestRecord, params);
}

std::optional<std::vector<Record>> Store::findDuplicateRecords(std::string_view serialNumber,
                                                               std::string_view employeeNumber,
                                                               int64_t unixTime) {
  const SqlValue params[] = {serialNumber, employeeNumber, unixTime};
  StatementTrace trace(sql::kFindDuplicateRecords, params);
  return collect<Record, RecordReader>(*pool_, trace, sql::kFindDuplicateRecords, params);
}

base::Status Store::insertRecord(Record& record) {
  // One reading of the clock for both times: the two columns are always equal.
  const base::ZonedTime now = base::nowLocal();
  const SqlValue params[] = {now,
                             now,
                             nullptr,
                             std::string_view(record.SerialNumber),
                             std::string_view(record.RecordEmployeeNumber),
                             std::string_view(record.RecordDate),
                             std::string_view(record.RecordTime),
                             record.RecordUnixTime};
  StatementTrace trace(sql::kInsertRecord, params);
  int64_t id = 0;
  base::Status status = runWrite(*pool_, trace, sql::kInsertRecord, params, &id);
  if (status.isOk()) {
    record.ID = static_cast<uint64_t>(id);
    record.CreatedAt = record.UpdatedAt = now;
    record.DeletedAt.reset();
  }
  return status;
}

std::optional<std::vector<LastSync>> Store::findLastSync(std::string_view serialNumber) {
  const SqlValue params[] = {serialNumber};
  StatementTrace trace(sql::kFindLastSync, params);
  return collect<LastSync, LastSyncReader>(*pool_, trace, sql::kFindLastSync, params);
}

base::Status Store::insertLastSync(const LastSync& lastSync) {
  const SqlValue params[] = {std::string_view(lastSync.SerialNumber), lastSync.LastSyncTimestamp};
  StatementTrace trace(sql::kInsertLastSync, params);
  return runWrite(*pool_, trace, sql::kInsertLastSync, params);
}

base::Status Store::updateLastSync(std::string_view serialNumber, int64_t unixTime) {
  const SqlValue params[] = {unixTime, serialNumber};
  StatementTrace trace(sql::kUpdateLastSync, params);
  return runWrite(*pool_, trace, sql::kUpdateLastSync, params);
}

std::optional<std::vector<Record>> Store::findRecordsInRange(std::string_view serialNumber,
                                                             int64_t from, int64_t to) {
  const SqlValue params[] = {serialNumber, from, to};
  StatementTrace trace(sql::kFindRecordsInRange, params);
  return collect<Record, RecordReader>(*pool_, trace, sql::kFindRecordsInRange, params);
}

Store::ScanEnd Store::forEachRecordInRange(std::string_view serialNumber, int64_t from, int64_t to,
                                           const std::function<void(const Record&)>& visit) {
  const SqlValue params[] = {serialNumber, from, to};
  StatementTrace trace(sql::kStreamRecordsInRange, params);
  std::optional<RecordReader> reader;
  Record record;  // reused: its texts keep their capacity from row to row
  return runFind(*pool_, trace, sql::kStreamRecordsInRange, params,
                 [&](sqlite3_stmt* stmt, int64_t i) {
                   if (i == 0) reader.emplace(stmt);
                   reader->read(stmt, record);
                   // The visitor's own work (a caller writing the row out) is not the
                   // statement's time.
                   const auto start = std::chrono::steady_clock::now();
                   visit(record);
                   trace.excludeTime(std::chrono::steady_clock::now() - start);
                 });
}

}  // namespace velto::store
