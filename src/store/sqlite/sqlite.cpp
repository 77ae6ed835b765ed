// The transaction guard's statements.
#include "store/sqlite/sqlite.h"

namespace velto::store {

Transaction::~Transaction() { rollback(); }

void Transaction::rollback() {
  // After some failures SQLite has already rolled back by itself; then there is nothing
  // left to undo.
  if (open_ && !sqlite3_get_autocommit(db_)) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  open_ = false;
}

int Transaction::begin(const char* sql) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  open_ = rc == SQLITE_OK;
  return rc;
}

int Transaction::commit() {
  const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) open_ = false;
  return rc;
}

}  // namespace velto::store
