// Reading the change counter and the declared types of `records`.
#include "store/file/file_state.h"

#include <algorithm>
#include <map>
#include <string>

#include "store/file/file_format.h"
#include "store/sqlite/statements.h"

namespace velto::store {

std::optional<FileState> readFileState(sqlite3_file* file) {
  const std::optional<FileHeader> header = readHeader(file);
  if (!header) return std::nullopt;
  return FileState{header->changeCounter, header->wal};
}

std::optional<FileState> readFileState(sqlite3* db) {
  sqlite3_file* file = mainFile(db);
  return file != nullptr ? readFileState(file) : std::nullopt;
}

bool recordsHasCanonicalTypes(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA table_info(`records`)", -1, &raw, nullptr) != SQLITE_OK) {
    return false;
  }
  std::map<std::string, std::pair<std::string, int>> columns;  // name -> (type, pk)
  while (sqlite3_step(raw) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
    const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(raw, 2));
    columns[name ? name : ""] = {type ? type : "", sqlite3_column_int(raw, 5)};
  }
  sqlite3_finalize(raw);
  // The columns the index relies on, declared as velto creates them.
  for (std::string_view name : {"id", "created_at", "deleted_at", "serial_number",
                                "record_employee_number", "record_unix_time"}) {
    const auto def = std::find_if(std::begin(sql::kRecordsColumns), std::end(sql::kRecordsColumns),
                                  [&](const sql::ColumnDef& c) { return c.name == name; });
    auto it = columns.find(std::string(name));
    // SQLite reports the types it knows in upper case, whatever the declaration's case.
    if (it == columns.end() ||
        sqlite3_stricmp(it->second.first.c_str(), std::string(def->declaredType).c_str()) != 0) {
      return false;
    }
  }
  int keys = 0;
  for (const auto& [name, c] : columns) keys += c.second > 0 ? 1 : 0;
  return keys == 1 && columns["id"].second == 1;
}

}  // namespace velto::store
