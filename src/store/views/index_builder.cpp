// The build pass of the punch index.
#include "store/views/index_builder.h"


#include "base/helper_pool.h"
#include "store/sqlite/connection_pool.h"
#include "store/file/file_state.h"
#include "store/views/scan_limiter.h"
#include "store/sqlite/sqlite.h"
#include "store/sqlite/statements.h"

namespace velto::store {

void readCreatedValue(sqlite3_stmt* stmt, int column, CreatedValue& v) {
  v.kind = CreatedValue::Kind::kNull;
  v.bytes.clear();
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      v.kind = CreatedValue::Kind::kInteger;
      v.integer = sqlite3_column_int64(stmt, column);
      break;
    case SQLITE_FLOAT:
      v.kind = CreatedValue::Kind::kReal;
      v.real = sqlite3_column_double(stmt, column);
      break;
    case SQLITE_TEXT: {
      v.kind = CreatedValue::Kind::kText;
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      const auto n = static_cast<size_t>(sqlite3_column_bytes(stmt, column));
      v.bytes.assign(p ? p : "", n);
      break;
    }
    case SQLITE_BLOB: {
      v.kind = CreatedValue::Kind::kBlob;
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, column));
      const auto n = static_cast<size_t>(sqlite3_column_bytes(stmt, column));
      v.bytes.assign(p ? p : "", n);
      break;
    }
    default:
      break;
  }
}

namespace {

std::string_view textOf(sqlite3_stmt* stmt, int column) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return {p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, column))};
}

}  // namespace

int readChunk(Connection& connection, const PunchIndex& keys, int64_t after, int64_t upTo,
              int64_t limit, const std::function<void(const IndexedRow&)>& take, int64_t& last,
              int64_t& count) {
  count = 0;
  sqlite3_stmt* stmt = connection.cached(sql::kIndexChunk);
  if (stmt == nullptr) return sqlite3_errcode(connection.db());
  StatementReset reset(stmt);
  sqlite3_bind_int64(stmt, 1, after);
  sqlite3_bind_int64(stmt, 2, upTo);
  sqlite3_bind_int64(stmt, 3, limit);
  IndexedRow row;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_OK : rc;
    ++count;
    row.rowid = last = sqlite3_column_int64(stmt, 0);
    // Only a text serial number can equal the text a request binds.
    if (sqlite3_column_type(stmt, 2) != SQLITE_TEXT) continue;
    row.serial = keys.serialKey(textOf(stmt, 2));
    row.employee = sqlite3_column_type(stmt, 3) == SQLITE_TEXT ? keys.employeeKey(textOf(stmt, 3))
                                                               : 0;
    const int timeType = sqlite3_column_type(stmt, 4);
    row.hasIntegerTime = timeType == SQLITE_INTEGER;
    row.hasRealTime = timeType == SQLITE_FLOAT;
    row.unixTime = row.hasIntegerTime ? sqlite3_column_int64(stmt, 4) : 0;
    readCreatedValue(stmt, 1, row.created);
    take(row);
  }
}

namespace {

using Result = IndexBuilder::Result;

Result worse(Result a, Result b) { return a == Result::kInstalled ? b : a; }

}  // namespace

IndexBuilder::IndexBuilder(std::string path, const PunchIndex& keys, ScanLimiter& limiter,
                           Options options, Check check)
    : path_(std::move(path)),
      keys_(keys),
      limiter_(limiter),
      options_(std::move(options)),
      check_(std::move(check)) {}

IndexBuilder::Result IndexBuilder::inSnapshot(Connection& connection, Snapshot kind,
                                              const std::function<Result(uint32_t)>& work,
                                              Built* built) {
  Result result = Result::kFailed;
  {
    ReadSnapshot snapshot(connection.db());
    if (snapshot.begin() != SQLITE_OK) return Result::kFailed;
    const std::optional<FileState> state = readFileState(connection.db());
    if (!state) return Result::kFailed;
    result = work(state->changeCounter);
    if (result == Result::kInstalled &&
        !check_(kind, state->changeCounter, built)) {
      result = Result::kStopped;
    }
  }
  if (options_.afterSnapshot) options_.afterSnapshot();
  return result;
}

IndexBuilder::Result IndexBuilder::scanRange(Connection& connection, int64_t lo, int64_t hi,
                                             PunchIndex& index) {
  int64_t last = lo;
  const auto add = [&](const IndexedRow& row) { index.add(row); };
  for (;;) {
    int64_t count = 0;
    const Result result = inSnapshot(connection, Snapshot::kNext, [&](uint32_t) {
      const int rc = readChunk(connection, index, last, hi, options_.chunkRows, add, last, count);
      return rc == SQLITE_OK ? Result::kInstalled : Result::kFailed;
    });
    if (result != Result::kInstalled || count < options_.chunkRows) return result;
  }
}

IndexBuilder::Result IndexBuilder::run(uint32_t* unusableAt) {
  ScanSlot slot = limiter_.forBuild();
  ScanSlot second = limiter_.ifFree();
  // Connections of the build's own: each is used by one thread only.
  std::unique_ptr<Connection> lease;
  if (!slot || !Connection::open(path_, lease, true).isOk()) return Result::kFailed;

  // The first snapshot: is the file usable, and where does the table end?
  int64_t lastRowid = 0;
  Result result = inSnapshot(*lease, Snapshot::kFirst, [&](uint32_t counter) {
    const std::optional<FileState> state = readFileState(lease->db());
    if (!state || state->wal || !recordsHasCanonicalTypes(lease->db())) {
      *unusableAt = counter;
      return Result::kUnusable;
    }
    sqlite3_stmt* stmt = lease->cached(sql::kLastRowid);
    if (stmt == nullptr) return Result::kFailed;
    StatementReset reset(stmt);
    if (sqlite3_step(stmt) != SQLITE_ROW) return Result::kFailed;
    lastRowid = sqlite3_column_int64(stmt, 0);
    return Result::kInstalled;
  });
  if (result != Result::kInstalled) return result;

  auto index = std::make_unique<PunchIndex>(keys_);
  std::unique_ptr<Connection> otherLease;
  if (second && lastRowid > 4 * options_.chunkRows &&
      !Connection::open(path_, otherLease, true).isOk()) {
    otherLease.reset();
  }
  if (otherLease) {
    const int64_t mid = lastRowid / 2;
    PunchIndex upper(keys_);
    Result upperResult = Result::kFailed;
    base::HelperPool::shared().run(2, [&](unsigned half) {
      if (half == 0) result = scanRange(*lease, 0, mid, *index);
      else upperResult = scanRange(*otherLease, mid, lastRowid, upper);
    });
    result = worse(result, upperResult);
    if (result == Result::kInstalled) {
      index->merge(std::move(upper));
      index->finish(2);
    }
  } else {
    result = scanRange(*lease, 0, lastRowid, *index);
    if (result == Result::kInstalled) index->finish();
  }
  second = ScanSlot();
  if (result != Result::kInstalled) return result;

  // The rows committed since the first snapshot, `last_syncs`, and the install, in one last
  // snapshot.
  Built built;
  built.index = std::move(index);
  return inSnapshot(*lease, Snapshot::kLast, [&](uint32_t) {
    int64_t last = lastRowid, count = 0;
    const int rc = readChunk(*lease, keys_, lastRowid, INT64_MAX, -1,
                             [&](const IndexedRow& row) { built.tail.push_back(row); }, last,
                             count);
    if (rc != SQLITE_OK) return Result::kFailed;
    if (LastSyncTable::read(*lease, built.lastSyncs) == LastSyncTable::Read::kFailed) {
      return Result::kFailed;
    }
    return Result::kInstalled;
  }, &built);
}

}  // namespace velto::store
