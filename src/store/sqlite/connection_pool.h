// Connections to the database file, each set up the same way, handed out one per running
// operation and kept for reuse while few are idle.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Thread-safe. No upper limit on open connections; at most kMaxIdle stay open unused.
class ConnectionPool {
 public:
  // Idle connections kept for reuse; any more are closed when returned.
  static constexpr size_t kMaxIdle = 2;

  // Checks the library's thread safety and opens the first connection at once.
  static base::Status open(std::string path, std::unique_ptr<ConnectionPool>& out);

  // A connection on loan; it goes back to the pool when the lease is destroyed.
  class Lease {
   public:
    Lease() = default;
    Lease(ConnectionPool* pool, std::unique_ptr<Connection> connection)
        : pool_(pool), connection_(std::move(connection)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    explicit operator bool() const { return connection_ != nullptr; }
    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_.get(); }

   private:
    ConnectionPool* pool_ = nullptr;
    std::unique_ptr<Connection> connection_;
  };

  // An idle connection, or a newly opened one. An empty lease when opening failed; `error`
  // then holds the reason.
  Lease acquire(base::Status& error);

  size_t idleCount() const;
  const std::string& path() const { return path_; }

 private:
  explicit ConnectionPool(std::string path) : path_(std::move(path)) {}
  void release(std::unique_ptr<Connection> connection);

  const std::string path_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mutex_
};

}  // namespace velto::store
