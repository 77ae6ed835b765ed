// The state of adms.db as its header shows it, read through SQLite's own file handle of a
// connection. In rollback-journal mode every transaction that changes the file, from any
// connection or process, increments the file change counter (file_format.h); while
// the reading connection holds its shared lock, nobody can commit, so the value read then
// names exactly the snapshot that connection sees.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>

namespace velto::store {

struct FileState {
  uint32_t changeCounter = 0;
  bool wal = false;  // write-ahead log: the counter does not move per transaction
};

// The header of the main database of `db`. Nothing when the file is empty or unreadable.
// Meaningful only while `db` holds a read or write transaction.
std::optional<FileState> readFileState(sqlite3* db);
// The same from an open file of SQLite's (a short read, of an empty file, gives nothing).
std::optional<FileState> readFileState(sqlite3_file* file);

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
  // beginRead(); the file's state is then read with readFileState().
  int begin() { return beginRead(db_); }
  // Ends the read transaction (begin() starts another).
  void end() { sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr); }

 private:
  sqlite3* db_;
};

// Whether `records` is declared as velto creates it, as far as the index relies on it:
// `id` the integer primary key, created_at and deleted_at datetime, serial_number and
// record_employee_number text, record_unix_time integer.
bool recordsHasCanonicalTypes(sqlite3* db);

}  // namespace velto::store
