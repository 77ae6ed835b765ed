// Catching the index up with another program's change.
#include "store/views/catch_up.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "store/sqlite/connection_pool.h"
#include "store/views/index_builder.h"
#include "store/sqlite/sqlite.h"
#include "store/sqlite/statements.h"
#include "store/file/table_changes.h"

namespace velto::store {

std::optional<CatchUpPlan> planCatchUp(Connection& connection, const PunchIndex& keys,
                                       const PageHasher& hasher, const FileFingerprint& baseline,
                                       const WalkPacing& pacing,
                                       std::span<sqlite3* const> helpers) {
  std::optional<FileFingerprint> print = fingerprintFile(connection.db(), hasher, pacing, helpers);
  if (!print) return std::nullopt;
  const FileChanges changes = compareFiles(baseline, *print);
  if (changes.recordsCost == ChangeCost::kWhole) return std::nullopt;
  CatchUpPlan plan;
  plan.ranges = changes.records.ranges;
  // velto's own rows since the baseline.
  const RowidRange tail{baseline.records.maxRowid + 1, std::numeric_limits<int64_t>::max()};
  while (!plan.ranges.empty() && plan.ranges.back().last >= tail.first - 1) {
    if (plan.ranges.back().first < tail.first) {
      plan.ranges.back().last = tail.last;
      break;
    }
    plan.ranges.pop_back();  // inside the tail
  }
  if (plan.ranges.empty() || plan.ranges.back().last != tail.last) plan.ranges.push_back(tail);
  for (const RowidRange& r : plan.ranges) {
    // Rows are read with first - 1 < rowid <= last.
    if (r.first == std::numeric_limits<int64_t>::min()) return std::nullopt;
    int64_t last = r.first - 1, count = 0;
    const int rc = readChunk(
        connection, keys, r.first - 1, r.last, -1,
        [&](const IndexedRow& row) { plan.rows.push_back(row); }, last, count);
    if (rc != SQLITE_OK) return std::nullopt;
  }
  if (LastSyncTable::read(connection, plan.lastSyncs) == LastSyncTable::Read::kFailed) {
    return std::nullopt;
  }
  plan.print = std::move(*print);
  return plan;
}

bool applyCatchUp(Connection& connection, const CatchUpPlan& plan, PunchIndex& index,
                  unsigned threads) {
  if (!index.everyRowIsAPunch()) return false;
  std::vector<uint64_t> latestLost;
  index.removeRanges(plan.ranges, latestLost, threads);
  // A record created last that the file still holds unchanged stays the largest: the rows
  // outside the ranges sort at or below it, so the rows read again decide alone. So it is
  // for every active terminal, whose newest rows lie in the tail read again.
  std::vector<uint64_t> unknown;
  std::unordered_map<int64_t, const IndexedRow*> read;
  if (!latestLost.empty()) {
    for (const IndexedRow& r : plan.rows) read.emplace(r.rowid, &r);
  }
  for (uint64_t serial : latestLost) {
    int64_t rowid = 0;
    const CreatedValue* created = index.latestCreated(serial);
    const bool known =
        created != nullptr && index.latest(serial, &rowid) == PunchIndex::Latest::kRow;
    const auto again = known ? read.find(rowid) : read.end();
    const bool kept = again != read.end() && again->second->serial == serial &&
                      compareCreated(again->second->created, *created) == 0;
    if (!kept) unknown.push_back(serial);
    index.forgetLatest(serial);
  }
  index.apply(plan.rows);
  latestLost = std::move(unknown);
  if (latestLost.empty()) return true;
  sqlite3_stmt* stmt = connection.cached(sql::kCreatedOfRow);
  if (stmt == nullptr) return false;
  std::vector<int64_t> rowids;
  CreatedValue created;
  for (uint64_t serial : latestLost) {
    rowids.clear();
    index.rowidsOf(serial, rowids);
    for (int64_t rowid : rowids) {
      StatementReset reset(stmt);
      sqlite3_bind_int64(stmt, 1, rowid);
      const int rc = sqlite3_step(stmt);
      if (rc != SQLITE_ROW) return false;  // the index names a row the snapshot lacks
      readCreatedValue(stmt, 0, created);
      index.noteCreated(serial, rowid, created);
    }
  }
  return true;
}

}  // namespace velto::store
