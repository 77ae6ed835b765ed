// Validity, updates and the background build of the punch index; the scan limit.
#include "store/live_index.h"

#include <malloc.h>

#include <random>

#include "store/connection_pool.h"
#include "store/sqlite.h"
#include "store/statements.h"

namespace velto::store {
namespace {

// Live rows per build chunk: short enough that a chunk's read transaction (a few ms) never
// keeps the writer's COMMIT waiting long.
constexpr int64_t kChunkRows = 32768;

uint64_t randomSeed() {
  std::random_device device;
  return (uint64_t{device()} << 32) ^ device();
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

LiveIndex::LiveIndex(ConnectionPool& pool, unsigned scanSlots)
    : pool_(pool), keys_(randomSeed()) {
  const unsigned cores = std::thread::hardware_concurrency();
  freeSlots_ = scanSlots != 0 ? scanSlots : (cores != 0 ? cores : 1);
}

LiveIndex::~LiveIndex() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (builder_.joinable()) builder_.join();
}

void LiveIndex::startBuild() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index_ || building_) return;
  buildWanted_ = true;
  if (!builder_.joinable()) builder_ = std::thread([this] { buildLoop(); });
  changed_.notify_all();
}

void LiveIndex::invalidate() {
  index_.reset();
  expected_.reset();
  buildLog_.clear();
  ++epoch_;
  buildWanted_ = true;
  failedAt_.reset();
  if (!builder_.joinable()) builder_ = std::thread([this] { buildLoop(); });
  changed_.notify_all();
}

bool LiveIndex::explained(std::unique_lock<std::mutex>& lock, uint32_t counter) {
  for (;;) {
    if (expected_ && counter == *expected_) return true;
    // The writer has committed (the counter moved on) but not yet applied its rows.
    const bool inFlight = writing_ && writeBaseKnown_ && expected_ && writeBase_ == *expected_ &&
                          counter == writeBase_ + 1;
    if (!inFlight) return false;
    changed_.wait(lock);
  }
}

bool LiveIndex::readAt(const std::optional<FileState>& state,
                       const std::function<bool(const PunchIndex&)>& query) {
  if (!state || state->wal) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!index_) {
    const bool sameFailure = failedAt_ && *failedAt_ == state->changeCounter;
    if (!building_ && !buildWanted_ && !sameFailure) {
      buildWanted_ = true;
      if (!builder_.joinable()) builder_ = std::thread([this] { buildLoop(); });
      changed_.notify_all();
    }
    return false;
  }
  if (!explained(lock, state->changeCounter)) {
    if (index_) invalidate();
    return false;
  }
  return index_ && query(*index_);
}

bool LiveIndex::beginWrite(const std::optional<FileState>& state,
                           const std::function<void(const PunchIndex&)>& query) {
  std::unique_lock<std::mutex> lock(mutex_);
  writing_ = true;
  writeBaseKnown_ = state && !state->wal;
  writeBase_ = writeBaseKnown_ ? state->changeCounter : 0;
  if (!writeBaseKnown_ || (expected_ && writeBase_ != *expected_)) {
    if (expected_) invalidate();
    return false;
  }
  if (!index_ || !expected_) return false;
  if (query) query(*index_);
  return true;
}

void LiveIndex::endWrite(WriteEnd end, bool changed, std::vector<IndexedRow> rows) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    writing_ = false;
      if (end == WriteEnd::kCommitFailed) {
      if (expected_) invalidate();
    } else if (end == WriteEnd::kCommitted && changed && writeBaseKnown_ && expected_ &&
               *expected_ == writeBase_) {
      expected_ = writeBase_ + 1;
      if (index_) {
        index_->apply(rows);
      } else if (building_) {
        buildLog_.insert(buildLog_.end(), std::make_move_iterator(rows.begin()),
                         std::make_move_iterator(rows.end()));
      }
    }
  }
  changed_.notify_all();
}

LiveIndex::ScanSlot LiveIndex::waitForScanSlot(bool giveUpOnIndex) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return freeSlots_ > 0 || (giveUpOnIndex && index_) || stop_; });
  if (freeSlots_ == 0) return ScanSlot();
  --freeSlots_;
  return ScanSlot(this);
}

LiveIndex::ScanSlot::~ScanSlot() {
  if (owner_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(owner_->mutex_);
    ++owner_->freeSlots_;
  }
  owner_->changed_.notify_all();
}

bool LiveIndex::installed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index_ != nullptr;
}

bool LiveIndex::waitUntilSettled() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return index_ || (!building_ && !buildWanted_) || stop_; });
  return index_ != nullptr;
}

size_t LiveIndex::memoryBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index_ ? index_->memoryBytes() : 0;
}

size_t LiveIndex::punchCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index_ ? index_->punchCount() : 0;
}

uint64_t LiveIndex::changesSeen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return epoch_;
}

void LiveIndex::buildLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || buildWanted_; });
    if (stop_) return;
    buildWanted_ = false;
    building_ = true;
    buildLog_.clear();
    const uint64_t epoch = epoch_;
    lock.unlock();
    build(epoch);
    ::malloc_trim(0);  // a build's spare capacity goes back to the system
    lock.lock();
    building_ = false;
    buildLog_.clear();
    changed_.notify_all();
  }
}

// One pass over the table. Gives whether an index was installed; on a change by another
// program the epoch moves and the loop builds again.
bool LiveIndex::build(uint64_t epoch) {
  ScanSlot slot = waitForScanSlot(false);
  base::Status error;
  ConnectionPool::Lease lease = pool_.acquire(error);
  if (!lease || !slot) return false;
  sqlite3* db = lease->db();
  auto index = std::make_unique<PunchIndex>(keys_);
  int64_t lastRowid = 0;
  bool first = true;
  bool fail = false;  // the file cannot be indexed as it is
  std::optional<uint32_t> failCounter;

  // Runs one chunk (all rows after lastRowid when `limit` < 0) inside a read transaction,
  // checks that velto's own writes explain the counter it sees, and calls `atEnd` under
  // the lock before the transaction ends. Gives the rows read, or -1 to stop the build.
  auto chunk = [&](int64_t limit, const std::function<void(const IndexedRow&)>& take,
                   const std::function<void()>& atEnd) -> int64_t {
    if (beginRead(db) != SQLITE_OK) {
      endRead(db);
      return -1;
    }
    const std::optional<FileState> state = readFileState(db);
    if (!state || state->wal || (first && !recordsHasCanonicalTypes(db))) {
      fail = true;
      if (state) failCounter = state->changeCounter;
      endRead(db);
      return -1;
    }
    sqlite3_stmt* stmt = lease->cached(sql::kIndexChunk);
    int64_t count = 0;
    int rc = stmt == nullptr ? SQLITE_ERROR : SQLITE_OK;
    if (rc == SQLITE_OK) {
      StatementReset reset(stmt);
      sqlite3_bind_int64(stmt, 1, lastRowid);
      sqlite3_bind_int64(stmt, 2, limit);
      rc = readChunk(stmt, *index, lastRowid, take, count);
    }
    if (rc != SQLITE_OK) {
      endRead(db);
      return -1;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    bool ok = !stop_ && epoch_ == epoch;
    if (ok && first) {
      // The first snapshot starts the count of velto's own writes.
      changed_.wait(lock, [&] { return !writing_ || !writeBaseKnown_ ||
                                       writeBase_ == state->changeCounter || stop_; });
      ok = !stop_ && epoch_ == epoch;
      if (ok) expected_ = state->changeCounter;
      first = false;
    } else if (ok) {
      ok = explained(lock, state->changeCounter) && epoch_ == epoch;
    }
    if (ok && atEnd) atEnd();
    lock.unlock();
    endRead(db);
    return ok ? count : -1;
  };

  auto add = [&](const IndexedRow& row) { index->add(row); };
  for (;;) {
    const int64_t n = chunk(kChunkRows, add, {});
    if (n < 0) break;
    if (n < kChunkRows) {
      // End of the table: order the punches outside any lock, then take the rows
      // committed since and install, all in one last snapshot.
      index->finish();
      std::vector<IndexedRow> tail;
      const int64_t m = chunk(-1, [&](const IndexedRow& row) { tail.push_back(row); }, [&] {
        index->apply(tail);
        index->apply(buildLog_);
        buildLog_.clear();
        index_ = std::move(index);
        failedAt_.reset();
      });
      if (m >= 0) {
        changed_.notify_all();
        return true;
      }
      break;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (epoch_ == epoch) {
    if (fail) failedAt_ = failCounter;
    expected_.reset();
    buildLog_.clear();
  }
  return false;
}

}  // namespace velto::store
