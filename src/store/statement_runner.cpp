// The shared shape of the store's writes.
#include "store/statement_runner.h"

#include "base/zoned_time.h"

namespace velto::store {

// Runs the store's writes as one transaction and keeps the live index in step with it. runWrites
// executes the steps in order, announces the write to the index before COMMIT and reports the
// outcome after it; runWrite sends a single statement down the same path. On an early return the
// destructors roll back and tell the index.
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

int runSteps(WriteTransaction& write, std::span<WriteStep> steps, bool& changed) {
  sqlite3* db = write.db();
  for (WriteStep& step : steps) {
    sqlite3_stmt* stmt = write.connection().cached(step.sql);
    if (stmt == nullptr) return sqlite3_errcode(db);
    StatementReset reset(stmt);
    if (int rc = bindParams(stmt, step.params); rc != SQLITE_OK) return rc;
    if (int rc = sqlite3_step(stmt); rc != SQLITE_DONE) return rc;
    step.changed = sqlite3_changes(db);
    step.rowId = sqlite3_last_insert_rowid(db);
    changed = changed || step.changed > 0;
  }
  return SQLITE_OK;
}

base::Status runWrites(WriteTransaction& write, std::span<WriteStep> steps,
                       IndexedRow* inserted, std::span<const LiveIndex::LastSyncWrite> lastSyncs) {
  sqlite3* db = write.db();
  auto failAll = [&](const base::Status& error) {
    for (WriteStep& step : steps) step.trace->fail(error);
    return error;
  };
  for (WriteStep& step : steps) step.trace->setRows(0);
  if (int rc = write.begin(); rc != SQLITE_OK) return failAll(sqliteError(db, rc));
  bool changed = false;
  if (int rc = runSteps(write, steps, changed); rc != SQLITE_OK) {
    return failAll(sqliteError(db, rc));
  }
  std::vector<IndexedRow> rows;
  if (inserted != nullptr && !steps.empty() && steps.back().changed > 0) {
    inserted->rowid = steps.back().rowId;
    rows.push_back(*inserted);
  }
  if (int rc = write.commit(changed, std::move(rows), lastSyncs); rc != SQLITE_OK) {
    return failAll(sqliteError(db, rc));
  }
  for (WriteStep& step : steps) step.trace->setRows(step.changed);
  return base::Status::ok();
}

base::Status runWrite(WriteTransaction& write, StatementTrace& trace, std::string_view sql,
                      std::span<const SqlValue> params, int64_t* lastInsertId,
                      IndexedRow* inserted, const LiveIndex::LastSyncWrite* lastSync) {
  WriteStep step{sql, params, &trace};
  base::Status status =
      runWrites(write, std::span<WriteStep>(&step, 1), inserted,
                std::span<const LiveIndex::LastSyncWrite>(lastSync, lastSync != nullptr ? 1 : 0));
  if (status.isOk() && lastInsertId != nullptr) *lastInsertId = step.rowId;
  return status;
}

}  // namespace velto::store
