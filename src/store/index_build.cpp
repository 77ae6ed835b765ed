// The background build of the punch index: one pass over `records` in short read
// transactions, each checked against the change counter (see live_index.h).
#include <malloc.h>

#include <algorithm>
#include <chrono>

#include "store/connection_pool.h"
#include "store/live_index.h"
#include "store/sqlite.h"
#include "store/statements.h"

namespace velto::store {
namespace {

// The pause before the next build after `failures` builds in a row that another program's
// writes broke: while it lasts, requests go the plain way instead of waiting for a build
// that the next write would break again.
std::chrono::milliseconds retryDelay(unsigned failures) {
  const std::chrono::milliseconds doubled{1000 << std::min(failures - 1, 5u)};
  return std::min(doubled, std::chrono::milliseconds(30000));
}

// Reads into `v` in place, so a reused row keeps its text's capacity.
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

std::string_view textOf(sqlite3_stmt* stmt, int column) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return {p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, column))};
}

// Reads the rows of the bound chunk statement (id, created_at, serial_number,
// record_employee_number, record_unix_time); gives SQLite's final result.
int readChunk(sqlite3_stmt* stmt, const PunchIndex& keys, int64_t& lastRowid,
              const std::function<void(const IndexedRow&)>& take, int64_t& count) {
  IndexedRow row;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_OK : rc;
    ++count;
    row.rowid = lastRowid = sqlite3_column_int64(stmt, 0);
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

void endRead(sqlite3* db) { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }

}  // namespace

void LiveIndex::buildLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  unsigned failures = 0;  // builds in a row that another program's writes broke
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || buildWanted_; });
    if (stop_) return;
    if (failures > 0) {
      retryWait_ = true;
      resumeIfSettled(lock);
      changed_.wait_for(lock, retryDelay(failures), [&] { return stop_; });
      retryWait_ = false;
      if (stop_) return;
    }
    buildWanted_ = false;
    building_ = true;
    buildLog_.clear();
    const uint64_t epoch = epoch_;
    lock.unlock();
    const bool installed = build(epoch);
    lock.lock();
    // Broken by another program's writes, unless the file was found unusable (a failed
    // build of that kind waits for the file to change before it is tried again).
    failures = installed || failedAt_ || stop_ ? 0 : failures + 1;
    resumeIfSettled(lock);  // an installed index: the requests held back go on at once
    lock.unlock();
    ::malloc_trim(0);  // a build's spare capacity goes back to the system
    lock.lock();
    building_ = false;
    buildLog_.clear();
    changed_.notify_all();
    resumeIfSettled(lock);
  }
}

// One snapshot of the build: a read transaction whose counter velto's own writes must
// explain (the first one starts the count). Runs `work` inside it, and `atEnd` under the
// lock once the counter is verified. Gives false to stop the build.
bool LiveIndex::inSnapshot(sqlite3* db, uint64_t epoch, bool first,
                           const std::function<bool(const FileState&)>& work,
                           const std::function<void()>& atEnd) {
  struct EndRead {
    sqlite3* db;
    ~EndRead() { endRead(db); }
  } endRead{db};
  if (beginRead(db) != SQLITE_OK) return false;
  const std::optional<FileState> state = readFileState(db);
  if (!state || !work(*state)) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  if (stop_ || epoch_ != epoch) return false;
  if (first) {
    // Wait out a writer that has committed but not yet told the index.
    changed_.wait(lock, [&] {
      return !writing_ || !writeBaseKnown_ || writeBase_ == state->changeCounter || stop_;
    });
    if (stop_ || epoch_ != epoch) return false;
    expected_ = state->changeCounter;
  } else if (!explained(lock, state->changeCounter) || epoch_ != epoch) {
    return false;
  }
  if (atEnd) atEnd();
  return true;
}

// Reads the live rows with lo < rowid <= hi into `index`, chunk by chunk.
bool LiveIndex::scanRange(Connection& connection, uint64_t epoch, int64_t lo, int64_t hi,
                          PunchIndex& index) {
  int64_t last = lo;
  for (;;) {
    int64_t count = 0;
    auto add = [&](const IndexedRow& row) { index.add(row); };
    const bool ok = inSnapshot(connection.db(), epoch, false, [&](const FileState&) {
      sqlite3_stmt* stmt = connection.cached(sql::kIndexChunk);
      if (stmt == nullptr) return false;
      StatementReset reset(stmt);
      sqlite3_bind_int64(stmt, 1, last);
      sqlite3_bind_int64(stmt, 2, hi);
      sqlite3_bind_int64(stmt, 3, chunkRows_);
      return readChunk(stmt, index, last, add, count) == SQLITE_OK;
    });
    if (!ok) return false;
    if (count < chunkRows_) return true;
  }
}

// One pass over the table, on up to two threads over halves of the rowid range. Gives
// whether an index was installed; after a change by another program the epoch has moved
// and the loop builds again.
bool LiveIndex::build(uint64_t epoch) {
  ScanSlot slot = waitForBuildSlot();
  ScanSlot second = tryScanSlot();
  // Connections of the build's own: each is used by one thread only.
  std::unique_ptr<Connection> lease;
  if (!slot || !Connection::open(pool_.path(), lease, true).isOk()) return false;
  sqlite3* db = lease->db();

  // The first snapshot: is the file usable, and where does the table end?
  bool unusable = false;
  std::optional<uint32_t> unusableAt;
  int64_t lastRowid = 0;
  const bool started = inSnapshot(db, epoch, true, [&](const FileState& state) {
    if (state.wal || !recordsHasCanonicalTypes(db)) {
      unusable = true;
      unusableAt = state.changeCounter;
      return false;
    }
    sqlite3_stmt* stmt = lease->cached(sql::kLastRowid);
    if (stmt == nullptr) return false;
    StatementReset reset(stmt);
    if (sqlite3_step(stmt) != SQLITE_ROW) return false;
    lastRowid = sqlite3_column_int64(stmt, 0);
    return true;
  }, {});

  auto index = std::make_unique<PunchIndex>(keys_);
  bool ok = started;
  if (ok) {
    std::unique_ptr<Connection> otherLease;
    if (second && lastRowid > 4 * chunkRows_ &&
        !Connection::open(pool_.path(), otherLease, true).isOk()) {
      otherLease.reset();
    }
    if (otherLease) {
      const int64_t mid = lastRowid / 2;
      auto upper = std::make_unique<PunchIndex>(keys_);
      bool upperOk = false;
      std::thread helper([&] { upperOk = scanRange(*otherLease, epoch, mid, lastRowid, *upper); });
      ok = scanRange(*lease, epoch, 0, mid, *index);
      helper.join();
      ok = ok && upperOk;
      if (ok) {
        index->merge(std::move(*upper));
        index->finish(2);
      }
    } else {
      ok = scanRange(*lease, epoch, 0, lastRowid, *index);
      if (ok) index->finish();
    }
  }
  second = ScanSlot();

  if (ok) {
    // The rows committed since the first snapshot, and install, all in one last snapshot.
    std::vector<IndexedRow> tail;
    int64_t count = 0, last = lastRowid;
    ok = inSnapshot(db, epoch, false, [&](const FileState&) {
      sqlite3_stmt* stmt = lease->cached(sql::kIndexChunk);
      if (stmt == nullptr) return false;
      StatementReset reset(stmt);
      sqlite3_bind_int64(stmt, 1, lastRowid);
      sqlite3_bind_int64(stmt, 2, INT64_MAX);
      sqlite3_bind_int64(stmt, 3, -1);
      return readChunk(stmt, *index, last,
                       [&](const IndexedRow& row) { tail.push_back(row); }, count) == SQLITE_OK;
    }, [&] {
      index->apply(tail);
      index->apply(buildLog_);
      buildLog_.clear();
      index_ = std::move(index);
      failedAt_.reset();
    });
    if (ok) {
      changed_.notify_all();
      return true;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (epoch_ == epoch) {
    if (unusable) failedAt_ = unusableAt;
    expected_.reset();
    buildLog_.clear();
  }
  return false;
}

}  // namespace velto::store
