// Beginning a read transaction that holds the shared lock at once.
#include "store/sqlite/read_snapshot.h"

namespace velto::store {

int beginRead(sqlite3* db) {
  int rc = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  // Reading the schema cookie opens the read transaction, which lasts until COMMIT.
  rc = sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK && sqlite3_txn_state(db, "main") < SQLITE_TXN_READ) rc = SQLITE_ERROR;
  return rc;
}

}  // namespace velto::store
