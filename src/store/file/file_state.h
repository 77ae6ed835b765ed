// The state of adms.db as its header shows it, read through SQLite's own file handle of a
// connection. In rollback-journal mode every transaction that changes the file, from any
// connection or process, increments the file change counter (file_format.h); while
// the reading connection holds its shared lock, nobody can commit, so the value read then
// names exactly the snapshot that connection sees.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>

#include "store/sqlite/read_snapshot.h"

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

// Whether `records` is declared as velto creates it, as far as the index relies on it:
// `id` the integer primary key, created_at and deleted_at datetime, serial_number and
// record_employee_number text, record_unix_time integer.
bool recordsHasCanonicalTypes(sqlite3* db);

}  // namespace velto::store
