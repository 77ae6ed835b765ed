// The shared shape of the store's writes.
#include "store/query.h"

namespace velto::store {

base::Status runWrite(ConnectionPool& pool, StatementTrace& trace, std::string_view sql,
                      std::span<const SqlValue> params, int64_t* lastInsertId) {
  // Stays 0 on every failure path, because the real count is set only after the commit.
  trace.setRows(0);
  base::Status error;
  ConnectionPool::Lease lease = pool.acquire(error);
  if (!lease) return trace.fail(std::move(error));
  sqlite3* db = lease->db();

  Transaction transaction(db);  // declared before the statement's reset: it ends last
  if (int rc = transaction.begin(); rc != SQLITE_OK) return trace.fail(sqliteError(db, rc));
  {
    sqlite3_stmt* stmt = lease->cached(sql);
    if (stmt == nullptr) return trace.fail(sqliteError(db, sqlite3_errcode(db)));
    // Lives only in this inner block, so the statement is reset before COMMIT runs.
    StatementReset reset(stmt);
    if (int rc = bindParams(stmt, params); rc != SQLITE_OK) {
      return trace.fail(sqliteError(db, rc));
    }
    // A statement that yields a row counts as failed too, since only SQLITE_DONE passes.
    if (int rc = sqlite3_step(stmt); rc != SQLITE_DONE) return trace.fail(sqliteError(db, rc));
  }
  // An UPDATE that matches no row gives 0 here and still succeeds.
  const int64_t changed = sqlite3_changes(db);
  // SQLite keeps this per connection, so it must be read while the lease is held. After anything
  // but an INSERT it is the id of some earlier insert, or 0.
  const int64_t rowId = sqlite3_last_insert_rowid(db);
  if (int rc = transaction.commit(); rc != SQLITE_OK) return trace.fail(sqliteError(db, rc));
  trace.setRows(changed);
  if (lastInsertId != nullptr) *lastInsertId = rowId;
  return base::Status::ok();
}

}  // namespace velto::store
