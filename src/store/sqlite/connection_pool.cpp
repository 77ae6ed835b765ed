// Lending connections out and taking them back.
#include "store/sqlite/connection_pool.h"

#include <utility>

namespace velto::store {

base::Status ConnectionPool::open(std::string path, std::unique_ptr<ConnectionPool>& out) {
  if (sqlite3_threadsafe() == 0) {
    // Fixed message, do not change.
    return base::Status(SQLITE_MISUSE, SQLITE_MISUSE,
                        "sqlite library was not compiled for thread-safe operation");
  }
  // The service reads no memory statistics, and keeping them takes one process-wide lock
  // on every allocation of every connection. Only possible before SQLite's first use;
  // refused (harmlessly) after it.
  static const int noMemoryStatistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)noMemoryStatistics;
  std::unique_ptr<ConnectionPool> pool(new ConnectionPool(std::move(path)));
  std::unique_ptr<Connection> first;
  if (base::Status status = Connection::open(pool->path_, first); !status.isOk()) {
    return status;
  }
  pool->idle_.push_back(std::move(first));
  out = std::move(pool);
  return base::Status::ok();
}

ConnectionPool::Lease ConnectionPool::acquire(base::Status& error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(connection));
    }
  }
  // Opening can wait up to the busy timeout, so it happens outside the pool's lock.
  std::unique_ptr<Connection> connection;
  error = Connection::open(path_, connection);
  if (!error.isOk()) return Lease();
  return Lease(this, std::move(connection));
}

size_t ConnectionPool::idleCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

void ConnectionPool::release(std::unique_ptr<Connection> connection) {
  // A connection left inside a transaction must not serve the next operation.
  if (!sqlite3_get_autocommit(connection->db())) return;
  // An idle connection keeps no page cache: the next read transaction after any commit
  // (velto's writer commits all the time) would drop its pages anyway, and a download's
  // 2 MiB per idle connection would stay resident after the burst.
  sqlite3_db_release_memory(connection->db());
  std::unique_ptr<Connection> surplus;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(connection));
      return;
    }
    surplus = std::move(connection);
  }
  // `surplus` closes here, outside the lock.
}

ConnectionPool::Lease::~Lease() {
  if (connection_ != nullptr) pool_->release(std::move(connection_));
}

}  // namespace velto::store
