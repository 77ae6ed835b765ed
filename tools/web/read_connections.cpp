// Read-only connections and the column helpers the readers share.
#include "read_connections.h"

namespace velto::web {

store::DbPtr openReadOnly(const std::string& path, std::string& error, int busyMs) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  store::DbPtr db(raw);
  if (rc != SQLITE_OK) {
    error = "cannot open " + path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    return nullptr;
  }
  sqlite3_busy_timeout(db.get(), busyMs);
  // Small page caches: the figures live in memory, the file is read in slices.
  sqlite3_exec(db.get(), "PRAGMA cache_size = -2048", nullptr, nullptr, nullptr);
  return db;
}

std::optional<ReadConnections::Lease> ReadConnections::take(std::string& error) {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      store::DbPtr db = std::move(idle_.back());
      idle_.pop_back();
      return std::optional<Lease>(std::in_place, *this, std::move(db));
    }
  }
  store::DbPtr db = openReadOnly(path_, error);
  if (!db) return std::nullopt;
  return std::optional<Lease>(std::in_place, *this, std::move(db));
}

void ReadConnections::giveBack(store::DbPtr db) {
  if (!db) return;
  // A connection left inside a transaction would keep its lock on the file.
  if (!sqlite3_get_autocommit(db.get())) sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(db));
}

store::StmtPtr prepareRead(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  return store::StmtPtr(raw);
}

std::optional<std::string> columnText(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) == SQLITE_NULL) return std::nullopt;
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, column));
  const int size = sqlite3_column_bytes(stmt, column);
  if (sqlite3_column_type(stmt, column) == SQLITE_INTEGER || sqlite3_column_type(stmt, column) == SQLITE_FLOAT) {
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)),
                       static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
  }
  return std::string(bytes ? bytes : "", static_cast<size_t>(size));
}

StoredValue columnValue(sqlite3_stmt* stmt, int column) {
  StoredValue v;
  v.type = sqlite3_column_type(stmt, column);
  switch (v.type) {
    case SQLITE_INTEGER: v.integer = sqlite3_column_int64(stmt, column); break;
    case SQLITE_FLOAT: v.real = sqlite3_column_double(stmt, column); break;
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, column));
      v.bytes.assign(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
      break;
    }
    default: break;
  }
  return v;
}

void bindValue(sqlite3_stmt* stmt, int index, const StoredValue& v) {
  switch (v.type) {
    case SQLITE_INTEGER: sqlite3_bind_int64(stmt, index, v.integer); break;
    case SQLITE_FLOAT: sqlite3_bind_double(stmt, index, v.real); break;
    case SQLITE_TEXT:
      sqlite3_bind_text(stmt, index, v.bytes.data(), static_cast<int>(v.bytes.size()), SQLITE_TRANSIENT);
      break;
    case SQLITE_BLOB:
      sqlite3_bind_blob(stmt, index, v.bytes.data(), static_cast<int>(v.bytes.size()), SQLITE_TRANSIENT);
      break;
    default: sqlite3_bind_null(stmt, index); break;
  }
}

}  // namespace velto::web
