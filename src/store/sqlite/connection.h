// One connection to the database file, set up as every connection of velto's is: the busy
// wait, the pragmas, and the statements prepared on it once and kept.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "store/sqlite/sqlite.h"

namespace velto::store {

// How long a connection waits for another one's lock: the busy timeout, 5 s, as SQLite's
// own would wait, but in finer steps. SQLite's sleeps 1, 2, 5, 10, 15, 20 and then 25 ms and
// more at a time, so that a reader behind a commit of a few milliseconds would wait tens;
// most locks here are held for a commit's time. Gives the next sleep after `waited`, or
// nothing when the wait is over ("database is locked").
std::optional<std::chrono::microseconds> lockWaitStep(std::chrono::nanoseconds waited);

// One open connection and the statements prepared on it. Used by one operation at a time.
class Connection {
 public:
  // Opens `path` for reading and writing (creating it), serialized threading mode, with
  // the busy timeout (waitForLock) and pragmas every connection gets. Reading the file's header happens
  // here, so a file that is not a database or stays locked fails here.
  // With `oneThread` the connection has no mutex of its own (SQLite's multi-thread mode):
  // for a connection that only ever one thread uses, where locking every call would cost
  // a quarter of a full pass's time.
  static base::Status open(const std::string& path, std::unique_ptr<Connection>& out,
                           bool oneThread = false);

  sqlite3* db() const { return db_.get(); }

  // The prepared statement for the fixed text `sql`, prepared once per connection and kept.
  // Only fixed texts with bound parameters may be passed: the text is the cache key. Gives
  // nullptr when it cannot be prepared (the connection's error text tells why). Callers
  // reset it after use (StatementReset).
  sqlite3_stmt* cached(std::string_view sql);

 private:
  explicit Connection(DbPtr db) : db_(std::move(db)) {}

  // Waiting for another connection's lock (see waitForLock in the source).
  static int waitForLock(void* connection, int count);

  DbPtr db_;  // declared first: the statements below are finalized before it closes
  std::map<std::string, StmtPtr, std::less<>> statements_;
  std::chrono::steady_clock::time_point waitStart_;  // of the current wait for a lock
};

}  // namespace velto::store
