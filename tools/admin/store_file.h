// Opening adms.db (or an archive of it) for velto-admin: the checks that turn SQLite's
// codes into one clear line, and small helpers for running statements.
//
// Errors leave through AdminError, caught once in main, which prints "velto-admin: TEXT"
// and exits with its status.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "store/sqlite/sqlite.h"

namespace velto::admin {

// Exit statuses, documented in velto-admin(1); fixed, scripts test them.
inline constexpr int kExitOk = 0;
inline constexpr int kExitSilent = 1;    // `terminals --silent-for`: some terminal is silent
inline constexpr int kExitUsage = 2;     // bad command line
inline constexpr int kExitStore = 3;     // the store (or archive) cannot be used

class AdminError : public std::runtime_error {
 public:
  explicit AdminError(const std::string& what, int status = kExitStore)
      : std::runtime_error(what), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// How long a statement waits for another program's lock before it fails. velto's own
// connections wait as long.
inline constexpr int kBusyTimeoutMs = 5000;

// `./adms.db` when it exists, else the packaged store `/var/lib/velto/adms.db`.
std::string defaultDbPath();

enum class Access { kReadOnly, kReadWrite };

// Opens the velto store at `path` (never creating it). Throws AdminError when the file is
// missing, not an SQLite database, not a velto store (tables `records` and `last_syncs`
// with velto's columns), or locked by another program beyond kBusyTimeoutMs.
store::DbPtr openStoreFile(const std::string& path, Access access);

// The text of a failure of `db` for `path`, in one line ("... is locked by another program
// (waited 5 s)" for a busy file).
std::string describeFailure(sqlite3* db, int rc, const std::string& path);

// Prepares `sql` on `db`; throws AdminError (naming `path`) on failure.
store::StmtPtr prepare(sqlite3* db, std::string_view sql, const std::string& path);

// Runs statements without results; throws AdminError on failure.
void exec(sqlite3* db, const char* sql, const std::string& path);

// A column as text: NULL reads as the empty text, as velto reads it.
inline std::string_view columnText(sqlite3_stmt* stmt, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt, col)))
           : std::string_view();
}

}  // namespace velto::admin
