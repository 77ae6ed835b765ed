// One write transaction of velto's writer connection, and the one place where the views
// learn of velto's own writes (the validity protocol, file_validity.h): once the write lock
// is held they are told the counter the write starts from, and after COMMIT what it
// committed, or that it rolled back. Every write of the store goes through it: the uploads,
// the polls' `last_syncs` writes and the schema's statements.
//
// The writer's mutex is held from construction to destruction, so writes take turns. BEGIN
// IMMEDIATE takes the write lock at once: the counter read then is the one the write starts
// from. Without commit(), or when COMMIT fails, the transaction rolls back (a failed COMMIT's
// write is lost, never retried) and the views are told so. Lives on one operation's stack.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "store/sqlite/connection_pool.h"
#include "store/sqlite/sqlite.h"
#include "store/views/live_index.h"

namespace velto::store {

class WriteTransaction {
 public:
  WriteTransaction(std::mutex& writerMutex, Connection& writer, LiveIndex& views);
  ~WriteTransaction();
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  // BEGIN IMMEDIATE, then tells the views. Gives SQLite's result code (the connection's error
  // text tells why it failed). `indexed`, when given, receives whether the views hold the
  // snapshot being written; `query` then ran on the index, under its lock.
  int begin(bool* indexed = nullptr, const std::function<void(const PunchIndex&)>& query = {});

  // COMMIT. On success the views apply the write: `changed` when it changed rows, `rows` the
  // records it inserted, `lastSyncs` its changes to `last_syncs` in their order (a write with
  // `lastSyncs` and no `rows` wrote `last_syncs` alone; any other may have written `records`).
  // Gives SQLite's result code.
  int commit(bool changed, std::vector<IndexedRow> rows,
             std::span<const LiveIndex::LastSyncWrite> lastSyncs = {});

  Connection& connection() { return writer_; }
  sqlite3* db() { return writer_.db(); }

 private:
  std::lock_guard<std::mutex> lock_;
  Connection& writer_;
  LiveIndex& views_;
  Transaction transaction_;
  bool told_ = false;   // the views were told the write began
  bool ended_ = false;  // ... and how it ended
};

}  // namespace velto::store
