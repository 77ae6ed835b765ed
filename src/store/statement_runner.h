// The store's statement runner: one find or one write on a pooled connection (or velto's
// writer), with the failure handling and timing every operation shares, and the read of a
// look-up through the index of live records with its fall-back to the plain statement.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "store/file/file_state.h"
#include "store/records.h"
#include "store/sqlite/connection_pool.h"
#include "store/sqlite/statement_trace.h"
#include "store/views/live_index.h"
#include "store/write_transaction.h"

namespace velto::store {

// Runs the fixed find `sql` and calls `onRow(stmt, index)` for each row, index counting from
// 0 (on the first row the result columns are final, even after the schema changed).
// kNotStarted when no connection, statement or binding could be had (or the statement could
// not be prepared again at its first step); kFailed when a step failed after `trace`'s row
// count of rows. Failures are recorded on `trace`.
template <class OnRow>
ScanEnd runFind(ConnectionPool& pool, StatementTrace& trace, std::string_view sql,
                std::span<const SqlValue> params, OnRow&& onRow) {
  trace.setRows(0);
  base::Status error;
  ConnectionPool::Lease lease = pool.acquire(error);
  if (!lease) {
    trace.fail(std::move(error));
    return ScanEnd::kNotStarted;
  }
  sqlite3* db = lease->db();
  sqlite3_stmt* stmt = lease->cached(sql);
  if (stmt == nullptr) {
    trace.fail(sqliteError(db, sqlite3_errcode(db)));
    return ScanEnd::kNotStarted;
  }
  StatementReset reset(stmt);
  if (int rc = bindParams(stmt, params); rc != SQLITE_OK) {
    trace.fail(sqliteError(db, rc));
    return ScanEnd::kNotStarted;
  }
  int64_t rows = 0;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      trace.setRows(rows);
      trace.fail(sqliteError(db, rc));
      // A statement prepared against a schema that has changed since is prepared again by
      // its first step; when that fails (a table or column is gone) it never started.
      const bool notPrepared =
          rows == 0 && ((rc & 0xff) == SQLITE_ERROR || (rc & 0xff) == SQLITE_SCHEMA);
      return notPrepared ? ScanEnd::kNotStarted : ScanEnd::kFailed;
    }
    onRow(stmt, rows);
    ++rows;
  }
  trace.setRows(rows);
  return ScanEnd::kComplete;
}

// The parameters of sql::kInsertRecord for one punch, stored at `now` (both times: the two
// columns are always equal). The texts are not copied. `P` is a Punch or a Record.
template <class P>
std::array<SqlValue, 8> recordInsertParams(const base::ZonedTime& now,
                                           std::string_view serialNumber, const P& punch) {
  return {now,
          now,
          nullptr,
          serialNumber,
          std::string_view(punch.RecordEmployeeNumber),
          std::string_view(punch.RecordDate),
          std::string_view(punch.RecordTime),
          punch.RecordUnixTime};
}

// The row velto's insert of these values adds, as the index keeps it.
IndexedRow ownRow(const LiveIndex& index, int64_t rowid, std::string_view serialNumber,
                  std::string_view employeeNumber, int64_t unixTime, const base::ZonedTime& now);

// One fixed write statement of a transaction and its trace; `changed` and `rowId` are set
// when it has run (the rows it changed, the last inserted row's id).
struct WriteStep {
  std::string_view sql;
  std::span<const SqlValue> params;
  StatementTrace* trace;
  int64_t changed = 0;
  int64_t rowId = 0;
};

// Runs `steps` in `write` (begun), in order, up to the first that fails; gives SQLite's result.
// Sets each step's `changed` and `rowId`, and `changed` when any changed rows.
int runSteps(WriteTransaction& write, std::span<WriteStep> steps, bool& changed);

// Runs `steps` in `write` (not yet begun) as BEGIN, each statement, COMMIT, all or
// nothing: when any of them fails it rolls back and records the failure on every step's
// trace. On success each trace's row count is its step's rows changed. `inserted`, when
// given, is the row the last step, an insert, adds (its rowid is filled in) and goes into
// the index; `lastSyncs` are the steps' changes to `last_syncs`, in order.
base::Status runWrites(WriteTransaction& write, std::span<WriteStep> steps,
                       IndexedRow* inserted = nullptr,
                       std::span<const LiveIndex::LastSyncWrite> lastSyncs = {});

// runWrites for one statement: `lastInsertId`, when given, receives the new row's id;
// `lastSync`, when given, is the write's change to `last_syncs`.
base::Status runWrite(WriteTransaction& write, StatementTrace& trace, std::string_view sql,
                      std::span<const SqlValue> params, int64_t* lastInsertId = nullptr,
                      IndexedRow* inserted = nullptr,
                      const LiveIndex::LastSyncWrite* lastSync = nullptr);

// How a read through the index ended.
enum class IndexRead {
  kAnswered,    // answered from the index and rows read by rowid
  kNotStarted,  // no connection could be had; recorded on the trace
  kFailed,    // the file could not be read; recorded on the trace as the statement's failure
  kPlain,     // the index does not hold this snapshot (or cannot answer): run the statement
};

// What an answer gives to send the look-up the plain way after all (a row of another serial
// number with the same hash, for example).
inline constexpr int kAnswerPlain = -1;

// Opens a read transaction on a pooled connection and gives what `read(connection)` gives
// in it; kNotStarted when no connection could be had, kFailed when the transaction could
// not begin (the statement itself would have met the same lock at its first row), both
// recorded on `trace`.
template <class Read>
IndexRead inReadSnapshot(ConnectionPool& pool, StatementTrace& trace, Read&& read) {
  base::Status error;
  ConnectionPool::Lease lease = pool.acquire(error);
  if (!lease) {
    trace.fail(std::move(error));
    return IndexRead::kNotStarted;
  }
  sqlite3* db = lease->db();
  ReadSnapshot snapshot(db);
  if (int rc = snapshot.begin(); rc != SQLITE_OK) {
    trace.fail(sqliteError(db, rc));
    return IndexRead::kFailed;
  }
  return read(*lease);
}

// What reading the answer's rows with SQLite's result `rc` makes of a read: kAnswered, or
// kFailed with the failure recorded on `trace`.
inline IndexRead rowsRead(Connection& connection, StatementTrace& trace, int rc) {
  if (rc == SQLITE_OK) return IndexRead::kAnswered;
  trace.fail(sqliteError(connection.db(), rc));
  return IndexRead::kFailed;
}

// Opens a read transaction on a pooled connection; when the index holds its snapshot, runs
// `collect(index)` under the index's lock (it gives false when it cannot answer), then
// `answer(connection)` in the same transaction, which gives SQLite's result code or
// kAnswerPlain. `asked` tells whether the index held the snapshot.
template <class Collect, class Answer>
IndexRead readThroughIndex(ConnectionPool& pool, LiveIndex& index, StatementTrace& trace,
                           Collect&& collect, Answer&& answer, bool& asked,
                           uint64_t* lineage = nullptr) {
  asked = false;
  return inReadSnapshot(pool, trace, [&](Connection& connection) {
    const bool answered = index.readAt(
        readFileState(connection.db()),
        [&](const PunchIndex& i) {
          asked = true;
          return collect(i);
        },
        lineage);
    if (!answered) return IndexRead::kPlain;
    const int rc = answer(connection);
    if (rc == kAnswerPlain) return IndexRead::kPlain;
    return rowsRead(connection, trace, rc);
  });
}

// A look-up through the index, or else the plain way: the one retry loop of every look-up.
// When the index cannot answer, waits for a scan slot into `slot` and gives kPlain; a
// request that waits because no valid index holds its snapshot gives up its wait when an
// index is installed meanwhile, and asks it. Only a valid index that cannot answer this
// one makes the wait final.
// `lineage`, when given, receives the lineage of the snapshot answered (live_index.h).
template <class Collect, class Answer>
IndexRead lookUp(ConnectionPool& pool, LiveIndex& index, StatementTrace& trace,
                 Collect&& collect, Answer&& answer, ScanSlot& slot,
                 uint64_t* lineage = nullptr) {
  for (;;) {
    bool asked = false;
    const IndexRead read = readThroughIndex(pool, index, trace, collect, answer, asked, lineage);
    if (read != IndexRead::kPlain) return read;
    slot = index.scans().forRequest(asked ? ScanLimiter::Wait::kForSlot
                                          : ScanLimiter::Wait::kUntilIndexReady);
    if (slot) return IndexRead::kPlain;
  }
}

}  // namespace velto::store
