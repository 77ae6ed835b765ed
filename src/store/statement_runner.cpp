// The shared shape of the store's writes.
#include "store/statement_runner.h"

#include "base/zoned_time.h"

namespace velto::store {

IndexedRow ownRow(const LiveIndex& index, int64_t rowid, std::string_view serialNumber,
                  std::string_view employeeNumber, int64_t unixTime, const base::ZonedTime& now) {
  IndexedRow row;
  row.rowid = rowid;
  row.serial = index.serialKey(serialNumber);
  row.employee = index.employeeKey(employeeNumber);
  row.hasIntegerTime = true;
  row.unixTime = unixTime;
  // created_at as bound: a text that never reads as a number, so it stays a text.
  row.created.kind = CreatedValue::Kind::kText;
  row.created.bytes = base::formatStoreTime(now);
  return row;
}

base::Status runWrite(Connection& writer, LiveIndex& index, StatementTrace& trace,
                      std::string_view sql, std::span<const SqlValue> params,
                      int64_t* lastInsertId, IndexedRow* inserted,
                      const LiveIndex::LastSyncWrite* lastSync) {
  trace.setRows(0);
  sqlite3* db = writer.db();
  OwnWrite own(index);
  Transaction transaction(db);  // declared before the statement's reset: it ends last
  if (int rc = transaction.begin(); rc != SQLITE_OK) return trace.fail(sqliteError(db, rc));
  {
    sqlite3_stmt* stmt = writer.cached(sql);
    if (stmt == nullptr) return trace.fail(sqliteError(db, sqlite3_errcode(db)));
    StatementReset reset(stmt);
    if (int rc = bindParams(stmt, params); rc != SQLITE_OK) {
      return trace.fail(sqliteError(db, rc));
    }
    if (int rc = sqlite3_step(stmt); rc != SQLITE_DONE) return trace.fail(sqliteError(db, rc));
  }
  own.begin(db);
  const int64_t changed = sqlite3_changes(db);
  const int64_t rowId = sqlite3_last_insert_rowid(db);
  if (int rc = transaction.commit(); rc != SQLITE_OK) {
    own.commitFailed();
    return trace.fail(sqliteError(db, rc));
  }
  std::vector<IndexedRow> rows;
  if (inserted != nullptr && changed > 0) {
    inserted->rowid = rowId;
    rows.push_back(*inserted);
  }
  own.committed(changed > 0, std::move(rows),
                std::span<const LiveIndex::LastSyncWrite>(lastSync, lastSync != nullptr ? 1 : 0));
  trace.setRows(changed);
  if (lastInsertId != nullptr) *lastInsertId = rowId;
  return base::Status::ok();
}

}  // namespace velto::store
