// The statements that write a batch of the polls' `last_syncs` writes, each with the trace
// that shows it on the console as when written alone, and the changes they make to the views.
// The batch is written either in a transaction of its own (the poll writer's) or carried by
// an upload's, inside a savepoint, so that a failure of its statements leaves the upload's
// standing. Lives on one write's stack; the batch must outlive it.
#pragma once

#include <array>
#include <deque>
#include <source_location>
#include <span>
#include <vector>

#include "store/last_sync_writer.h"
#include "store/sqlite/statement_trace.h"
#include "store/statement_runner.h"
#include "store/views/live_index.h"
#include "store/write_transaction.h"

namespace velto::store {

class LastSyncStatements {
 public:
  // `where` is the source position the console shows for them.
  LastSyncStatements(const std::vector<QueuedLastSync>& batch, std::source_location where);
  LastSyncStatements(const LastSyncStatements&) = delete;
  LastSyncStatements& operator=(const LastSyncStatements&) = delete;

  std::span<WriteStep> steps() { return steps_; }
  std::span<const LiveIndex::LastSyncWrite> changes() const { return changes_; }

  // Runs them in `write` (begun) inside a savepoint, all or none; gives SQLite's result. On a
  // failure the savepoint is rolled back and what `write` wrote before stands.
  int runWithin(WriteTransaction& write);
  // Whether they changed rows (once run).
  bool changedRows() const { return changed_; }
  // The rows each changed, on its trace, once their transaction committed.
  void committed();
  // Their traces print nothing: the writes are handed back, to be written again.
  void discard();

 private:
  std::vector<std::array<SqlValue, 2>> params_;  // reserved: the steps' spans point into it
  std::deque<StatementTrace> traces_;
  std::vector<WriteStep> steps_;
  std::vector<LiveIndex::LastSyncWrite> changes_;
  bool changed_ = false;
};

}  // namespace velto::store
