// The connections to the database file (connection.h), handed out one per running operation
// and kept for reuse while few are idle.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/status.h"
#include "store/sqlite/connection.h"

namespace velto::store {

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
