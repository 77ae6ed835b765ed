// Reading the chosen punches back, one look-up by rowid each.
#include "punch_rows.h"

#include "store/file/file_state.h"
#include "web_statements.h"

namespace velto::web {

std::optional<std::vector<FeedChange>> readPunchRows(sqlite3* db, const std::vector<ChosenPunch>& chosen) {
  std::vector<FeedChange> out;
  if (chosen.empty()) return out;
  store::ReadSnapshot snapshot(db);
  if (snapshot.begin() != SQLITE_OK) return std::nullopt;
  auto stmt = prepareRead(db, sql::kPunchById);
  if (!stmt) return std::nullopt;
  out.reserve(chosen.size());
  for (const auto& c : chosen) {
    sqlite3_bind_int64(stmt.get(), 1, c.punch.id);
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW) {
      FeedChange row;
      row.id = c.punch.id;
      row.serial = columnText(stmt.get(), 1);
      row.employee = columnText(stmt.get(), 2);
      if (sqlite3_column_type(stmt.get(), 3) == SQLITE_INTEGER) row.time = sqlite3_column_int64(stmt.get(), 3);
      row.date = columnText(stmt.get(), 4);
      row.clock = columnText(stmt.get(), 5);
      if (row.serial == c.serial && row.employee == c.employee && row.time == c.punch.time) {
        out.push_back(std::move(row));
      }
    } else if (rc != SQLITE_DONE) {
      return std::nullopt;
    }
    sqlite3_reset(stmt.get());
  }
  return out;
}

}  // namespace velto::web
