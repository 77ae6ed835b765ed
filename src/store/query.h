// Running one find or one write of the store on a pooled connection, with the failure
// handling and timing every operation shares.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "base/status.h"
#include "store/connection_pool.h"
#include "store/record_store.h"
#include "store/statement_trace.h"

namespace velto::store {

// Runs the fixed find `sql` and calls `onRow(stmt, index)` for each row, index counting from
// 0 (on the first row the result columns are final, even after the schema changed).
// kNotStarted when no connection, statement or binding could be had (or the statement could
// not be prepared again at its first step); kFailed when a step failed after `trace`'s row
// count of rows. Failures are recorded on `trace`.
template <class OnRow>
Store::ScanEnd runFind(ConnectionPool& pool, StatementTrace& trace, std::string_view sql,
                       std::span<const SqlValue> params, OnRow&& onRow) {
  trace.setRows(0);
  base::Status error;
  ConnectionPool::Lease lease = pool.acquire(error);
  if (!lease) {
    trace.fail(std::move(error));
    return Store::ScanEnd::kNotStarted;
  }
  sqlite3* db = lease->db();
  sqlite3_stmt* stmt = lease->cached(sql);
  if (stmt == nullptr) {
    trace.fail(sqliteError(db, sqlite3_errcode(db)));
    return Store::ScanEnd::kNotStarted;
  }
  StatementReset reset(stmt);
  if (int rc = bindParams(stmt, params); rc != SQLITE_OK) {
    trace.fail(sqliteError(db, rc));
    return Store::ScanEnd::kNotStarted;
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
      return notPrepared ? Store::ScanEnd::kNotStarted : Store::ScanEnd::kFailed;
    }
    onRow(stmt, rows);
    ++rows;
  }
  trace.setRows(rows);
  return Store::ScanEnd::kComplete;
}

// Runs the fixed write `sql` as BEGIN, the statement, COMMIT; rolls back when any of them
// fails and records the failure on `trace`. On success the row count is the number of rows
// changed and `lastInsertId`, when given, receives the new row's id.
base::Status runWrite(ConnectionPool& pool, StatementTrace& trace, std::string_view sql,
                      std::span<const SqlValue> params, int64_t* lastInsertId = nullptr);

}  // namespace velto::store
