// The follower's rounds: new rows by rowid, deletions by the deleted_at index, last_syncs,
// one range of the sweep; read in short transactions, applied under the figures' lock.
#include "store_follower.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>

#include "store/file/committed_header.h"
#include "store/file/file_state.h"
#include "web_statements.h"

namespace velto::web {
namespace {

struct HeldRow {
  int64_t id = 0;
  int64_t time = 0;
  std::string serial, employee;
};

// A row velto could have stored: text serial and employee numbers, an integer punch time.
std::optional<HeldRow> heldRow(sqlite3_stmt* stmt) {
  if (sqlite3_column_type(stmt, 1) != SQLITE_TEXT || sqlite3_column_type(stmt, 2) != SQLITE_TEXT ||
      sqlite3_column_type(stmt, 3) != SQLITE_INTEGER) {
    return std::nullopt;
  }
  return HeldRow{sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 3),
                 *columnText(stmt, 1), *columnText(stmt, 2)};
}

}  // namespace

struct StoreFollower::Batch {
  bool reset = false;
  std::vector<HeldRow> added;
  std::vector<int64_t> removed;
  std::optional<std::vector<std::pair<std::string, int64_t>>> lastSyncs;
  // The sweep's range and the live rows read in it.
  std::optional<std::pair<int64_t, int64_t>> sweep;
  std::vector<HeldRow> swept;
  int64_t rowsRead = 0;
};

StoreFollower::StoreFollower(std::string path, SharedFigures& shared, FollowerOptions options)
    : path_(std::move(path)), shared_(shared), options_(options), writerFirst_(path_) {}

StoreFollower::~StoreFollower() { stop(); }

std::string StoreFollower::error() const {
  std::lock_guard lock(statusMutex_);
  return error_;
}

std::optional<std::chrono::steady_clock::time_point> StoreFollower::lastRoundAt() const {
  std::lock_guard lock(statusMutex_);
  return lastRoundAt_;
}

bool StoreFollower::round() {
  std::string failure;
  if (!db_) db_ = openReadOnly(path_, failure);
  int64_t rows = 0;
  bool done = !db_;
  while (!done) {
    Batch batch;
    writerFirst_.await();
    {
      store::ReadSnapshot snapshot(db_.get());
      if (snapshot.begin() != SQLITE_OK || !readSlice(db_.get(), batch, done)) {
        failure = "cannot read " + path_ + ": " + sqlite3_errmsg(db_.get());
        done = true;
      }
    }
    if (!failure.empty()) break;
    rows += batch.rowsRead;
    apply(batch);
  }
  std::lock_guard lock(statusMutex_);
  error_ = failure;
  if (!failure.empty()) {
    // A connection that failed may hold a stale view of a replaced file: open it anew.
    db_.reset();
    return false;
  }
  lastRoundRows_ = rows;
  rowsRead_ += rows;
  ++rounds_;
  lastRoundAt_ = std::chrono::steady_clock::now();
  ready_ = true;
  return true;
}

bool StoreFollower::readSlice(sqlite3* db, Batch& batch, bool& done) {
  done = false;
  const std::optional<store::FileState> state = store::readFileState(db);
  int64_t schema = 0, maxRowid = 0;
  {
    auto stmt = prepareRead(db, sql::kSchemaVersion);
    if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return false;
    schema = sqlite3_column_int64(stmt.get(), 0);
  }
  {
    auto stmt = prepareRead(db, sql::kMaxRowid);
    if (!stmt) {
      // No records table (yet): nothing to hold.
      batch.reset = seenRowid_ > 0 || schemaVersion_ != schema;
      seenRowid_ = 0, mark_.reset(), markId_ = 0, sweepNext_ = 1;
      schemaVersion_ = schema;
      done = true;
      return true;
    }
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return false;
    maxRowid = sqlite3_column_int64(stmt.get(), 0);
  }
  if ((schemaVersion_ && *schemaVersion_ != schema) || maxRowid < seenRowid_) {
    batch.reset = true;
    seenRowid_ = 0, mark_.reset(), markId_ = 0, sweepNext_ = 1;
  }
  schemaVersion_ = schema;

  // New rows, in rowid order.
  {
    auto stmt = prepareRead(db, sql::kRowsAfter);
    if (!stmt) return false;
    sqlite3_bind_int64(stmt.get(), 1, seenRowid_);
    sqlite3_bind_int64(stmt.get(), 2, options_.sliceRows);
    int64_t n = 0;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      ++n;
      seenRowid_ = sqlite3_column_int64(stmt.get(), 0);
      if (sqlite3_column_int(stmt.get(), 4) == 0) continue;  // soft-deleted already
      if (auto row = heldRow(stmt.get())) batch.added.push_back(std::move(*row));
    }
    if (rc != SQLITE_DONE) return false;
    batch.rowsRead += n;
    if (n == options_.sliceRows) return true;  // more in the next slice
  }

  // Soft deletions after the last one seen: those at the mark's own value with a larger
  // rowid, then those of larger values.
  {
    int64_t n = 0;
    const auto readDeletions = [&](std::string_view text) {
      auto stmt = prepareRead(db, text);
      if (!stmt) return false;
      if (mark_) bindValue(stmt.get(), 1, *mark_);
      sqlite3_bind_int64(stmt.get(), 2, markId_);
      sqlite3_bind_int64(stmt.get(), 3, options_.sliceRows - n);
      int rc;
      while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        ++n;
        mark_ = columnValue(stmt.get(), 0);
        markId_ = sqlite3_column_int64(stmt.get(), 1);
        batch.removed.push_back(markId_);
      }
      return rc == SQLITE_DONE;
    };
    if (!mark_) {
      if (!readDeletions(sql::kDeletionsFromStart)) return false;
    } else {
      if (!readDeletions(sql::kDeletionsAtMark)) return false;
      if (n < options_.sliceRows && !readDeletions(sql::kDeletionsAfterMark)) return false;
    }
    batch.rowsRead += n;
    if (n == options_.sliceRows) return true;
  }

  // last_syncs: one row per terminal; a file without the table has no syncs.
  {
    std::vector<std::pair<std::string, int64_t>> syncs;
    if (auto stmt = prepareRead(db, sql::kLastSyncs)) {
      int rc;
      while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        if (sqlite3_column_type(stmt.get(), 0) != SQLITE_TEXT) continue;
        syncs.emplace_back(*columnText(stmt.get(), 0), sqlite3_column_int64(stmt.get(), 1));
      }
      if (rc != SQLITE_DONE) return false;
    }
    batch.rowsRead += static_cast<int64_t>(syncs.size());
    batch.lastSyncs = std::move(syncs);
  }

  // One range of the sweep.
  const uint32_t counter = state ? state->changeCounter : 0;
  if (counter_ != counter) sweepOwed_ = true;
  if (sweepOwed_ && seenRowid_ > 0) {
    if (sweepNext_ > seenRowid_ || sweepNext_ < 1) sweepNext_ = 1;
    if (sweepNext_ == 1) passCounter_ = counter;
    const int64_t first = sweepNext_;
    // Written so that rowids near the largest integer do not overflow.
    const int64_t last = seenRowid_ - first < options_.sweepRows ? seenRowid_ : first + options_.sweepRows - 1;
    auto stmt = prepareRead(db, sql::kLiveRowsInRange);
    if (!stmt) return false;
    sqlite3_bind_int64(stmt.get(), 1, first);
    sqlite3_bind_int64(stmt.get(), 2, last);
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      ++batch.rowsRead;
      if (auto row = heldRow(stmt.get())) batch.swept.push_back(std::move(*row));
    }
    if (rc != SQLITE_DONE) return false;
    batch.sweep = {first, last};
    const bool passEnds = last == seenRowid_;
    sweepNext_ = passEnds ? 1 : last + 1;
    // A whole pass over a file that did not change meanwhile: nothing is left to find.
    if (passEnds && passCounter_ == counter) sweepOwed_ = false;
  }
  counter_ = counter;
  done = true;
  return true;
}

void StoreFollower::apply(Batch& batch) {
  std::unique_lock lock(shared_.mutex);
  PunchFigures& f = shared_.figures;
  if (batch.reset) f.clear();
  for (const auto& row : batch.added) f.add(row.id, row.time, row.serial, row.employee);
  for (int64_t id : batch.removed) f.remove(id);
  if (batch.lastSyncs) f.setLastSyncs(std::move(*batch.lastSyncs));
  if (batch.sweep) {
    const auto held = f.inRowidRange(batch.sweep->first, batch.sweep->second);
    size_t h = 0;
    for (const auto& row : batch.swept) {
      for (; h < held.size() && held[h].id < row.id; ++h) f.remove(held[h].id);
      const bool same = h < held.size() && held[h].id == row.id && held[h].time == row.time &&
                        f.serialName(held[h].serial) == row.serial &&
                        f.employeeName(held[h].employee) == row.employee;
      if (h < held.size() && held[h].id == row.id) ++h;
      if (!same) f.add(row.id, row.time, row.serial, row.employee);
    }
    for (; h < held.size(); ++h) f.remove(held[h].id);
  }
}

void StoreFollower::start() {
  std::lock_guard lock(runMutex_);
  if (thread_.joinable()) return;
  stopping_ = false;
  header_ = store::CommittedHeader::open(path_);
  thread_ = std::thread([this] { run(); });
}

void StoreFollower::stop() {
  {
    std::lock_guard lock(runMutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StoreFollower::run() {
  // As the server's worker pool: treated as CPU-bound, preempted at once by velto's threads
  // when both want a core, its share of the CPU that of a normal thread (a lower share would
  // leave velto's commits waiting on the read transactions of a starved thread).
  const sched_param normal{.sched_priority = 0};
  (void)::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &normal);
  std::optional<uint32_t> looked;
  std::unique_lock lock(runMutex_);
  while (!stopping_) {
    lock.unlock();
    // The header read takes no lock; a round runs when the counter moved since the last
    // look, while the sweep is owed, and until the first round succeeded.
    std::optional<uint32_t> now;
    if (header_) {
      if (auto reading = header_->read(); reading.state) now = reading.state->changeCounter;
    }
    if (!ready() || !now || now != looked || sweepOwed_) {
      if (round()) looked = now;
    }
    lock.lock();
    wake_.wait_for(lock, options_.tick, [this] { return stopping_; });
  }
}

}  // namespace velto::web
