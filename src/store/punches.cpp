// Storing the new punches of one upload: one write transaction decides which punches are
// duplicates and inserts the others, so concurrent uploads cannot both store a punch.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <unordered_set>

#include "base/zoned_time.h"
#include "store/connection_pool.h"
#include "store/record_store.h"
#include "store/statement_trace.h"
#include "store/statements.h"

namespace velto::store {
namespace {

// (employee number, unix time) of a live record of the terminal.
struct PunchKey {
  std::string employee;
  int64_t unixTime;
  bool operator==(const PunchKey&) const = default;
};

struct PunchKeyHash {
  size_t operator()(const PunchKey& k) const {
    const size_t h = std::hash<std::string>{}(k.employee);
    return h ^ (std::hash<int64_t>{}(k.unixTime) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

using PunchKeys = std::unordered_set<PunchKey, PunchKeyHash>;

// Adds the keys that the bound duplicate scan yields to `keys`; gives SQLite's result.
int scanKeys(sqlite3_stmt* stmt, PunchKeys& keys) {
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_OK : rc;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    PunchKey key{std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(stmt, 0))),
                 sqlite3_column_int64(stmt, 1)};
    keys.insert(std::move(key));
  }
}

}  // namespace

base::Status Store::storeNewPunches(std::string_view serialNumber,
                                    const std::vector<Punch>& punches,
                                    std::vector<bool>& duplicate) {
  duplicate.assign(punches.size(), false);
  if (punches.empty()) return base::Status::ok();

  const base::ZonedTime now = base::nowLocal();
  auto insertParams = [&](const Punch& p) {
    return std::array<SqlValue, 8>{now,
                                   now,
                                   nullptr,
                                   serialNumber,
                                   std::string_view(p.RecordEmployeeNumber),
                                   std::string_view(p.RecordDate),
                                   std::string_view(p.RecordTime),
                                   p.RecordUnixTime};
  };
  // The slow-statement message shows the insert of the first punch.
  const std::array<SqlValue, 8> firstParams = insertParams(punches.front());
  StatementTrace trace(sql::kInsertRecord, firstParams);
  trace.setRows(0);

  base::Status error;
  ConnectionPool::Lease lease = pool_->acquire(error);
  if (!lease) return trace.fail(std::move(error));
  sqlite3* db = lease->db();

  const auto [minIt, maxIt] = std::minmax_element(
      punches.begin(), punches.end(),
      [](const Punch& a, const Punch& b) { return a.RecordUnixTime < b.RecordUnixTime; });
  const SqlValue scanParams[] = {serialNumber, minIt->RecordUnixTime, maxIt->RecordUnixTime};
  std::array<SqlValue, 8> params;

  Transaction transaction(db);  // declared before the statements' resets: it ends last
  if (int rc = transaction.begin("BEGIN IMMEDIATE"); rc != SQLITE_OK) {
    trace.setStatement("BEGIN IMMEDIATE", {});
    return trace.fail(sqliteError(db, rc));
  }

  PunchKeys keys;
  {
    trace.setStatement(sql::kPunchKeysInRange, scanParams);
    sqlite3_stmt* scan = lease->cached(sql::kPunchKeysInRange);
    if (scan == nullptr) return trace.fail(sqliteError(db, sqlite3_errcode(db)));
    StatementReset reset(scan);
    int rc = bindParams(scan, scanParams);
    if (rc == SQLITE_OK) rc = scanKeys(scan, keys);
    if (rc != SQLITE_OK) return trace.fail(sqliteError(db, rc));
  }

  int64_t inserted = 0;
  for (size_t i = 0; i < punches.size(); ++i) {
    const Punch& punch = punches[i];
    PunchKey key{punch.RecordEmployeeNumber, punch.RecordUnixTime};
    if (keys.contains(key)) {
      duplicate[i] = true;
      continue;
    }
    params = insertParams(punch);
    trace.setStatement(sql::kInsertRecord, params);
    sqlite3_stmt* insert = lease->cached(sql::kInsertRecord);
    if (insert == nullptr) return trace.fail(sqliteError(db, sqlite3_errcode(db)));
    StatementReset reset(insert);
    int rc = bindParams(insert, params);
    if (rc == SQLITE_OK) rc = sqlite3_step(insert);
    if (rc != SQLITE_DONE) return trace.fail(sqliteError(db, rc));
    keys.insert(std::move(key));
    ++inserted;
  }

  trace.setStatement(sql::kInsertRecord, firstParams);
  if (int rc = transaction.commit(); rc != SQLITE_OK) return trace.fail(sqliteError(db, rc));
  trace.setRows(inserted);
  return base::Status::ok();
}

}  // namespace velto::store
