// The polls' `last_syncs` writes as statements.
#include "store/last_sync_statements.h"

#include <sqlite3.h>

#include "store/sqlite/statements.h"

namespace velto::store {

LastSyncStatements::LastSyncStatements(const std::vector<QueuedLastSync>& batch,
                                       std::source_location where) {
  params_.reserve(batch.size());
  changes_.reserve(batch.size());
  steps_.reserve(batch.size());
  for (const QueuedLastSync& write : batch) {
    const bool insert = write.kind == QueuedLastSync::Kind::kInsert;
    const std::string_view serial = write.serialNumber;
    const std::string_view sql = insert ? sql::kInsertLastSync : sql::kUpdateLastSync;
    params_.push_back(insert ? std::array<SqlValue, 2>{serial, write.timestamp}
                             : std::array<SqlValue, 2>{write.timestamp, serial});
    traces_.emplace_back(sql, params_.back(), where);
    steps_.push_back({sql, params_.back(), &traces_.back()});
    changes_.push_back({insert ? LiveIndex::LastSyncWrite::Kind::kInserted
                               : LiveIndex::LastSyncWrite::Kind::kUpdated,
                        serial, write.timestamp});
  }
}

int LastSyncStatements::runWithin(WriteTransaction& write) {
  sqlite3* db = write.db();
  for (WriteStep& step : steps_) step.trace->setRows(0);
  int rc = sqlite3_exec(db, "SAVEPOINT poll_writes", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = runSteps(write, steps_, changed_);
  if (rc != SQLITE_OK) {
    const base::Status error = sqliteError(db, rc);
    for (WriteStep& step : steps_) step.trace->fail(error);
    sqlite3_exec(db, "ROLLBACK TO poll_writes", nullptr, nullptr, nullptr);
    changed_ = false;
  }
  sqlite3_exec(db, "RELEASE poll_writes", nullptr, nullptr, nullptr);
  return rc;
}

void LastSyncStatements::committed() {
  for (WriteStep& step : steps_) step.trace->setRows(step.changed);
}

void LastSyncStatements::discard() {
  for (StatementTrace& trace : traces_) trace.discard();
}

}  // namespace velto::store
