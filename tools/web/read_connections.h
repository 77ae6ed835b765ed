// Read-only connections to adms.db, shared by the serving threads: a request takes one for
// its read transaction and gives it back. velto-web never writes the file.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite/sqlite.h"

namespace velto::web {

// Opens `path` read-only (SQLITE_OPEN_READONLY): nothing when it cannot be opened, the
// reason in `error`. Waits up to `busyMs` for velto's commits.
store::DbPtr openReadOnly(const std::string& path, std::string& error, int busyMs = 5000);

class ReadConnections {
 public:
  explicit ReadConnections(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  class Lease {
   public:
    Lease(ReadConnections& owner, store::DbPtr db) : owner_(owner), db_(std::move(db)) {}
    ~Lease() { owner_.giveBack(std::move(db_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    sqlite3* get() const { return db_.get(); }

   private:
    ReadConnections& owner_;
    store::DbPtr db_;
  };
  // A connection, or nothing (`error` says why).
  std::optional<Lease> take(std::string& error);

 private:
  void giveBack(store::DbPtr db);

  std::string path_;
  std::mutex mutex_;
  std::vector<store::DbPtr> idle_;
};

// A prepared statement of `db`, nothing on failure.
store::StmtPtr prepareRead(sqlite3* db, std::string_view sql);

// A column as text (nothing for NULL): texts and blobs as stored, numbers as SQLite prints them.
std::optional<std::string> columnText(sqlite3_stmt* stmt, int column);

// Binds a value of a column read before (its type kept), for the deletion marks.
struct StoredValue {
  int type = SQLITE_NULL;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB
  int64_t integer = 0;
  double real = 0;
  std::string bytes;
  bool operator==(const StoredValue&) const = default;
};
StoredValue columnValue(sqlite3_stmt* stmt, int column);
void bindValue(sqlite3_stmt* stmt, int index, const StoredValue& value);

}  // namespace velto::web
