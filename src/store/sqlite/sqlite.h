// Thin RAII over the SQLite C API: owning handles for connections and statements, a guard
// that resets a reused statement, and a transaction guard that rolls back unless committed.
#pragma once

#include <sqlite3.h>

#include <memory>

namespace velto::store {

struct DbClose {
  void operator()(sqlite3* p) const { sqlite3_close_v2(p); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* p) const { sqlite3_finalize(p); }
};
using DbPtr = std::unique_ptr<sqlite3, DbClose>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// Resets a statement that outlives its use (a cached one) when the use ends. Without the
// reset a half-read statement would keep its read lock on the file.
class StatementReset {
 public:
  explicit StatementReset(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~StatementReset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);  // bound texts are not owned by the statement
  }
  StatementReset(const StatementReset&) = delete;
  StatementReset& operator=(const StatementReset&) = delete;

 private:
  sqlite3_stmt* stmt_;
};

// One explicit transaction on a connection. Rolls back on destruction unless `commit`
// succeeded, including after a failed (for instance busy) COMMIT: such a write is lost,
// never retried. Not thread-safe; lives on one operation's stack.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {}
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // `sql` is "BEGIN" (deferred: the first write takes the locks) or "BEGIN IMMEDIATE".
  // Gives SQLite's result code; on failure the connection's error text tells why.
  int begin(const char* sql = "BEGIN");
  int commit();
  // Rolls back now when the transaction is still open (else nothing).
  void rollback();

 private:
  sqlite3* db_;
  bool open_ = false;
};

}  // namespace velto::store
