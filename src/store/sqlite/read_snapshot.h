// A read transaction of its own on a connection: the shared lock held from begin() to its
// end, so that what is read meanwhile is of one snapshot of the file.
#pragma once

#include <sqlite3.h>

namespace velto::store {

// Opens a read transaction on `db` (BEGIN, then a statement that takes the shared lock).
// Gives SQLite's result code, the connection's error text telling why; either way the
// caller ends the transaction (COMMIT or ROLLBACK; after a failed BEGIN that does nothing).
int beginRead(sqlite3* db);

// A read transaction that ends (COMMIT) when the object goes out of scope, begun or not.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(sqlite3* db) : db_(db) {}
  ~ReadSnapshot() { sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr); }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  // beginRead(); the file's state is then read with readFileState() (file_state.h).
  int begin() { return beginRead(db_); }
  // Ends the read transaction (begin() starts another).
  void end() { sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr); }

 private:
  sqlite3* db_;
};

}  // namespace velto::store
