// Reading and updating `last_syncs` in memory.
#include "store/views/last_sync_table.h"

#include "store/sqlite/connection_pool.h"
#include "store/sqlite/sqlite.h"
#include "store/sqlite/statements.h"

namespace velto::store {
namespace {

// Gives 1 when the table is velto's own and unindexed, 0 when not, -1 when it cannot tell.
int keptAsCreated(Connection& connection) {
  sqlite3_stmt* stmt = connection.cached(sql::kLastSyncsSchema);
  if (stmt == nullptr) return -1;
  StatementReset reset(stmt);
  int tables = 0, others = 0;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return -1;
    const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    const bool ours = type != nullptr && std::string_view(type) == "table" && text != nullptr &&
                      std::string_view(text) == sql::kCreateLastSyncs;
    (ours ? tables : others) += 1;
  }
  return tables == 1 && others == 0 ? 1 : 0;
}

}  // namespace

LastSyncTable::Read LastSyncTable::read(Connection& connection,
                                        std::unique_ptr<LastSyncTable>& out) {
  out.reset();
  const int kept = keptAsCreated(connection);
  if (kept < 0) return Read::kFailed;
  if (kept == 0) return Read::kNotKept;
  sqlite3_stmt* stmt = connection.cached(sql::kLastSyncsInOrder);
  if (stmt == nullptr) return Read::kFailed;
  StatementReset reset(stmt);
  auto table = std::make_unique<LastSyncTable>();
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Read::kFailed;
    // Only a text can equal the text a poll binds.
    if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT) continue;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    const std::string_view serial(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
    table->serials_.try_emplace(std::string(serial), sqlite3_column_int64(stmt, 1));
  }
  out = std::move(table);
  return Read::kRead;
}

std::optional<int64_t> LastSyncTable::first(std::string_view serialNumber) const {
  const auto it = serials_.find(serialNumber);
  if (it == serials_.end()) return std::nullopt;
  return it->second;
}

void LastSyncTable::inserted(std::string_view serialNumber, int64_t timestamp) {
  serials_.try_emplace(std::string(serialNumber), timestamp);
}

void LastSyncTable::updated(std::string_view serialNumber, int64_t timestamp) {
  const auto it = serials_.find(serialNumber);
  if (it != serials_.end()) it->second = timestamp;
}

size_t LastSyncTable::memoryBytes() const {
  // libstdc++'s node: next pointer, the pair, the cached hash.
  constexpr size_t kNode = sizeof(void*) + sizeof(std::pair<const std::string, int64_t>) +
                           sizeof(size_t);
  size_t bytes = serials_.bucket_count() * sizeof(void*) + serials_.size() * kNode;
  for (const auto& [serial, t] : serials_) {
    if (serial.capacity() > 15) bytes += serial.capacity() + 1;
  }
  return bytes;
}

}  // namespace velto::store
