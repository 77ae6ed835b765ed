// The batch writer of the uploads and the duplicate check's two ways.
#include "store/punches.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/zoned_time.h"
#include "store/duplicates.h"
#include "store/last_sync_statements.h"
#include "store/sqlite/connection_pool.h"
#include "store/sqlite/statement_trace.h"
#include "store/sqlite/statements.h"
#include "store/statement_runner.h"
#include "store/upload_queue.h"
#include "store/views/live_index.h"
#include "store/write_transaction.h"

namespace velto::store {
namespace {

std::string_view columnText(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return {text ? text : "", static_cast<size_t>(sqlite3_column_bytes(stmt, column))};
}

// Adds the keys that the bound duplicate scan yields to `keys`; gives SQLite's result. With
// `withSerial` the rows carry their serial number first, and rows of terminals outside the
// batch are skipped.
int scanKeys(sqlite3_stmt* stmt, bool withSerial, KeysBySerial& keys) {
  const int first = withSerial ? 1 : 0;
  PunchKeys* only = withSerial ? nullptr : &keys.begin()->second;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_OK : rc;
    PunchKeys* target = only;
    if (withSerial) {
      auto it = keys.find(columnText(stmt, 0));
      if (it == keys.end()) continue;
      target = &it->second;
    }
    target->insert(PunchKey{std::string(columnText(stmt, first)),
                            sqlite3_column_int64(stmt, first + 1)});
  }
}

}  // namespace

PunchWriter::PunchWriter(LiveIndex& index, std::mutex& writerMutex, Connection& writer,
                         LastSyncWriter* pollWrites)
    : index_(index),
      writerMutex_(writerMutex),
      writer_(writer),
      pollWrites_(pollWrites),
      queue_([this](const std::vector<PendingUpload*>& batch) { writeBatch(batch); }) {}

base::Status PunchWriter::store(std::string_view serialNumber, const std::vector<Punch>& punches,
                                std::vector<bool>& duplicate) {
  duplicate.assign(punches.size(), false);
  if (punches.empty()) return base::Status::ok();
  PendingUpload upload{serialNumber, &punches, &duplicate, {}};
  return queue_.store(upload);
}

namespace {

// Fills `keys` with the live records that the index names as possible duplicates of the
// batch's punches, each confirmed in the file by rowid. Gives SQLite's result.
int confirmCandidates(Connection& writer, const std::vector<PendingUpload*>& batch,
                      const std::vector<std::vector<int64_t>>& candidates, KeysBySerial& keys) {
  sqlite3_stmt* confirm = writer.cached(sql::kConfirmDuplicate);
  if (confirm == nullptr) return sqlite3_errcode(writer.db());
  size_t at = 0;
  for (const PendingUpload* u : batch) {
    for (const Punch& p : *u->punches) {
      for (int64_t rowid : candidates[at]) {
        StatementReset reset(confirm);
        const SqlValue params[] = {rowid, u->serialNumber, std::string_view(p.RecordEmployeeNumber),
                                   p.RecordUnixTime};
        int rc = bindParams(confirm, params);
        if (rc == SQLITE_OK) rc = sqlite3_step(confirm);
        if (rc == SQLITE_ROW) {
          keys[u->serialNumber].insert(PunchKey{p.RecordEmployeeNumber, p.RecordUnixTime});
          break;
        }
        if (rc != SQLITE_DONE) return rc;
      }
      ++at;
    }
  }
  return SQLITE_OK;
}

// The keys of the live records that may be duplicates of the batch's punches, found by one
// scan of the batch's time span (without the index). Gives SQLite's result; `trace` shows
// the scan, with its parameters in `params`, which must live as long as the trace does (a
// failure's text is built after the scan returns).
int scanLiveKeys(Connection& writer, const std::vector<PendingUpload*>& batch,
                 StatementTrace& trace, std::array<SqlValue, 3>& params, KeysBySerial& keys) {
  int64_t minTime = INT64_MAX, maxTime = INT64_MIN;
  for (const PendingUpload* u : batch) {
    keys.try_emplace(u->serialNumber);
    for (const Punch& p : *u->punches) {
      minTime = std::min(minTime, p.RecordUnixTime);
      maxTime = std::max(maxTime, p.RecordUnixTime);
    }
  }
  const bool oneTerminal = keys.size() == 1;
  const std::string_view scanSql = oneTerminal ? sql::kPunchKeysInRange : sql::kAllPunchKeysInRange;
  if (oneTerminal) {
    params = {batch.front()->serialNumber, minTime, maxTime};
  } else {
    params = {minTime, maxTime, nullptr};
  }
  const std::span<const SqlValue> scanParams(params.data(), oneTerminal ? 3 : 2);
  trace.setStatement(scanSql, scanParams);
  sqlite3_stmt* scan = writer.cached(scanSql);
  if (scan == nullptr) return sqlite3_errcode(writer.db());
  StatementReset reset(scan);
  int rc = bindParams(scan, scanParams);
  if (rc == SQLITE_OK) rc = scanKeys(scan, !oneTerminal, keys);
  return rc;
}

// The keys of the live records that may be duplicates of the batch's punches, in `write`
// (begun): through the index when it holds the snapshot being written (`indexed`: then
// `candidates` holds what `findCandidates` found), else by one scan, which needs a scan slot;
// an index installed while the upload waits for one (the start-up pass ending) answers
// instead. Gives SQLite's result; `trace` shows the statement, with the scan's parameters in
// `scanParams`.
int liveKeys(WriteTransaction& write, LiveIndex& index, const std::vector<PendingUpload*>& batch,
             bool indexed, const std::function<void(const PunchIndex&)>& findCandidates,
             const std::vector<std::vector<int64_t>>& candidates, StatementTrace& trace,
             std::array<SqlValue, 3>& scanParams, KeysBySerial& live) {
  ScanSlot slot;
  while (!indexed && !slot) {
    slot = index.scans().forRequest(ScanLimiter::Wait::kUntilIndexReady);
    if (!slot) indexed = index.queryWhileWriting(findCandidates);
    if (!slot && !indexed) slot = index.scans().forRequest(ScanLimiter::Wait::kForSlot);
  }
  if (!indexed) return scanLiveKeys(write.connection(), batch, trace, scanParams, live);
  trace.setStatement(sql::kConfirmDuplicate, {});
  return confirmCandidates(write.connection(), batch, candidates, live);
}

// Inserts the batch's punches that are not duplicates, stored at `now`, and adds the rows as
// the index keeps them to `rows`. Gives SQLite's result; `trace` shows the insert, with its
// parameters in `params`.
int insertNew(WriteTransaction& write, const LiveIndex& index,
              const std::vector<PendingUpload*>& batch, const base::ZonedTime& now,
              StatementTrace& trace, std::array<SqlValue, 8>& params,
              std::vector<IndexedRow>& rows) {
  sqlite3* db = write.db();
  for (const PendingUpload* u : batch) {
    const std::vector<Punch>& punches = *u->punches;
    for (size_t i = 0; i < punches.size(); ++i) {
      if ((*u->duplicate)[i]) continue;
      const Punch& punch = punches[i];
      params = recordInsertParams(now, u->serialNumber, punch);
      trace.setStatement(sql::kInsertRecord, params);
      sqlite3_stmt* insert = write.connection().cached(sql::kInsertRecord);
      if (insert == nullptr) return sqlite3_errcode(db);
      StatementReset reset(insert);
      int rc = bindParams(insert, params);
      if (rc == SQLITE_OK) rc = sqlite3_step(insert);
      if (rc != SQLITE_DONE) return rc;
      rows.push_back(ownRow(index, sqlite3_last_insert_rowid(db), u->serialNumber,
                            punch.RecordEmployeeNumber, punch.RecordUnixTime, now));
    }
  }
  return SQLITE_OK;
}

}  // namespace

void PunchWriter::writeBatch(const std::vector<PendingUpload*>& batch) {
  std::vector<QueuedLastSync> carried;
  writeInTransaction(batch, carried);
  for (QueuedLastSync& write : carried) {
    if (write.written) write.written();
  }
}

void PunchWriter::writeInTransaction(const std::vector<PendingUpload*>& batch,
                                     std::vector<QueuedLastSync>& carried) {
  const base::ZonedTime now = base::nowLocal();
  // The slow-statement message shows the insert of the first punch.
  const auto firstParams =
      recordInsertParams(now, batch.front()->serialNumber, batch.front()->punches->front());
  StatementTrace trace(sql::kInsertRecord, firstParams);
  trace.setRows(0);
  auto failAll = [&](base::Status status) {
    const base::Status& failure = trace.fail(std::move(status));
    for (PendingUpload* u : batch) u->result = failure;
  };

  WriteTransaction write(writerMutex_, writer_, index_);  // ends after the statements' resets
  sqlite3* db = write.db();

  // The index's candidates for duplicates, when it holds the snapshot being written.
  std::vector<std::vector<int64_t>> candidates;
  auto findCandidates = [&](const PunchIndex& index) {
    candidates.clear();
    for (const PendingUpload* u : batch) {
      const uint64_t serial = index.serialKey(u->serialNumber);
      for (const Punch& p : *u->punches) {
        index.duplicateCandidates(serial, index.employeeKey(p.RecordEmployeeNumber),
                                  p.RecordUnixTime, candidates.emplace_back());
      }
    }
  };
  bool indexed = false;
  if (int rc = write.begin(&indexed, findCandidates); rc != SQLITE_OK) {
    trace.setStatement("BEGIN IMMEDIATE", {});
    return failAll(sqliteError(db, rc));
  }
  KeysBySerial live;
  std::array<SqlValue, 3> scanParams;
  if (int rc = liveKeys(write, index_, batch, indexed, findCandidates, candidates, trace,
                        scanParams, live);
      rc != SQLITE_OK) {
    return failAll(sqliteError(db, rc));
  }
  decideDuplicates(batch, std::move(live));
  std::vector<IndexedRow> rows;
  std::array<SqlValue, 8> insertParams;
  if (int rc = insertNew(write, index_, batch, now, trace, insertParams, rows); rc != SQLITE_OK) {
    return failAll(sqliteError(db, rc));
  }

  // The polls' writes queued by now go in this commit. Should they fail, or the commit, they
  // go back to the poll writer, which writes them alone and reports their own outcome.
  std::optional<LastSyncStatements> polls;
  if (pollWrites_ != nullptr) carried = pollWrites_->take();
  auto handBack = [&] {
    if (polls) polls->discard();
    polls.reset();
    pollWrites_->putBack(std::move(carried));
    carried.clear();
  };
  if (!carried.empty()) {
    polls.emplace(carried, std::source_location::current());
    if (polls->runWithin(write) != SQLITE_OK) handBack();
  }

  trace.setStatement(sql::kInsertRecord, firstParams);
  const auto inserted = static_cast<int64_t>(rows.size());
  const bool changed = inserted > 0 || (polls && polls->changedRows());
  if (int rc = write.commit(changed, std::move(rows),
                            polls ? polls->changes() : std::span<const LiveIndex::LastSyncWrite>{});
      rc != SQLITE_OK) {
    if (!carried.empty()) handBack();
    return failAll(sqliteError(db, rc));
  }
  if (polls) polls->committed();
  trace.setRows(inserted);
}

}  // namespace velto::store
