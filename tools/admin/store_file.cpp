// Opening and checking a velto store file for velto-admin.
#include "store_file.h"

#include <sys/stat.h>

namespace velto::admin {
namespace {

// The columns velto-admin reads; a file whose tables lack one is not a velto store.
constexpr const char* kShapeCheck =
    "SELECT id, created_at, updated_at, deleted_at, serial_number, record_employee_number, "
    "record_date, record_time, record_unix_time FROM records LIMIT 0; "
    "SELECT serial_number, last_sync_timestamp FROM last_syncs LIMIT 0";

}  // namespace

std::string defaultDbPath() {
  // The name is relative to the working directory, so the default depends on where the command is
  // run.
  struct stat st {};
  return ::stat("adms.db", &st) == 0 ? "adms.db" : "/var/lib/velto/adms.db";
}

std::string describeFailure(sqlite3* db, int rc, const std::string& path) {
  // The low byte of an extended code is its primary code: SQLITE_READONLY_ROLLBACK is 776, and 776
  // & 0xff is 8, SQLITE_READONLY.
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return path + " is locked by another program (waited " +
             std::to_string(kBusyTimeoutMs / 1000) + " s); try again";
    case SQLITE_NOTADB:
      return path + " is not a velto store (not an SQLite database)";
    case SQLITE_READONLY:
      // Compares the whole code, so it relies on the extended result codes that openStoreFile
      // turns on.
      if (rc == SQLITE_READONLY_ROLLBACK) {
        return path + " holds an unfinished transaction that only a writer can roll back; "
                      "start velto (or run velto-admin archive) once, then try again";
      }
      return path + " is read-only: " + sqlite3_errmsg(db);
    default:
      // `db` is null when SQLite could not even allocate a handle; the text then comes from the
      // code alone.
      return path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  }
}

store::DbPtr openStoreFile(const std::string& path, Access access) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw AdminError("no such file: " + path);
  if (!S_ISREG(st.st_mode)) throw AdminError(path + " is not a file");
  sqlite3* raw = nullptr;
  const int flags = access == Access::kReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  // SQLITE_OPEN_NOMUTEX leaves out the connection's own lock, so two threads must not use the
  // handle at once.
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  store::DbPtr db(raw);  // adopted before the check: SQLite allocates a handle even on failure
  if (rc != SQLITE_OK) throw AdminError(describeFailure(raw, rc, path));
  // Both settings come before the shape check, whose prepares already read the schema and may meet
  // another program's lock.
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  const char* tail = kShapeCheck;
  // Each prepare compiles one statement and moves `tail` past it. Nothing is stepped: compiling
  // alone makes SQLite resolve every table and column name.
  while (*tail) {
    sqlite3_stmt* stmt = nullptr;
    const int prc = sqlite3_prepare_v2(raw, tail, -1, &stmt, &tail);
    store::StmtPtr owned(stmt);
    // SQLITE_ERROR is the code for an unknown table or column. Others, such as a lock or a file
    // that is not a database, get their own text from describeFailure.
    if (prc == SQLITE_ERROR) {
      throw AdminError(path + " is not a velto store (no records and last_syncs tables with "
                              "velto's columns)");
    }
    if (prc != SQLITE_OK) throw AdminError(describeFailure(raw, prc, path));
    while (*tail == ' ' || *tail == ';') ++tail;
  }
  return db;
}

store::StmtPtr prepare(sqlite3* db, std::string_view sql, const std::string& path) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  store::StmtPtr owned(stmt);
  if (rc != SQLITE_OK) throw AdminError(describeFailure(db, rc, path));
  return owned;
}

void exec(sqlite3* db, const char* sql, const std::string& path) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw AdminError(describeFailure(db, rc, path));
}

}  // namespace velto::admin
