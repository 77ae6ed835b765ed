// Keeps PunchFigures current with adms.db, which velto (and any other program) writes.
//
// Each round reads only what is new: the rows whose rowid is above the last one seen (velto
// appends: SQLite gives each new row the largest rowid plus one), the soft deletions after
// the last one seen in the deleted_at index's order, and `last_syncs` (a row per terminal).
// A round runs when the file's change counter moved (read off the file's header, no lock
// taken), in read transactions of at most `sliceRows` rows each, so that velto's commits never
// wait long for velto-web.
//
// What that misses, another program's other changes to old rows (a hard delete, an edited
// or restored row, a deletion stamped before one already seen), a sweep finds: each round
// also reads one range of `sweepRows` rowids of the table and puts the figures of that range
// right; it goes round the whole table while the file keeps changing, so such a change shows
// within one sweep of the table (rows / sweepRows rounds). A new schema, or a table whose
// largest rowid went below the last one seen (rowids will be given again), starts the
// figures afresh.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "punch_figures.h"
#include "read_connections.h"
#include "store/sqlite/sqlite.h"
#include "writer_first.h"

namespace velto::store {
class CommittedHeader;
}

namespace velto::web {

struct FollowerOptions {
  int64_t sliceRows = 20000;  // rows per read transaction
  int64_t sweepRows = 4096;   // rowids the sweep reads per round
  std::chrono::milliseconds tick{100};  // how often the change counter is looked at
};

// The figures and the lock that guards them.
struct SharedFigures {
  PunchFigures figures;
  mutable std::shared_mutex mutex;
};

class StoreFollower {
 public:
  StoreFollower(std::string path, SharedFigures& shared, FollowerOptions options = {});
  ~StoreFollower();  // stops the thread

  // One round, on the calling thread (the tests call it between their writes). False when
  // the file cannot be read: error() says why, and the figures keep what they held.
  bool round();
  // Rounds on a thread of its own, whenever the change counter moved (and while a sweep is
  // owed), until stop().
  void start();
  void stop();

  // A round has completed since start-up: the figures hold the whole file.
  bool ready() const { return ready_.load(); }
  std::string error() const;
  // Rows read by the last round, and by all rounds (measurements).
  int64_t lastRoundRows() const { return lastRoundRows_.load(); }
  int64_t rowsRead() const { return rowsRead_.load(); }
  int64_t rounds() const { return rounds_.load(); }
  // When the last round ended (steady clock), for /healthz.
  std::optional<std::chrono::steady_clock::time_point> lastRoundAt() const;

 private:
  struct Batch;
  bool readSlice(sqlite3* db, Batch& batch, bool& done);
  void apply(Batch& batch);
  void run();

  std::string path_;
  SharedFigures& shared_;
  FollowerOptions options_;
  store::DbPtr db_;
  std::unique_ptr<store::CommittedHeader> header_;
  WriterFirst writerFirst_;

  // What the figures hold, as of the last round (the follower's thread only).
  std::optional<int64_t> schemaVersion_;
  int64_t seenRowid_ = 0;           // every row up to it was read once
  std::optional<StoredValue> mark_;  // the last deletion seen (deleted_at)
  int64_t markId_ = 0;
  int64_t sweepNext_ = 1;
  bool sweepOwed_ = true;
  uint32_t passCounter_ = 0;  // the change counter when the sweep's pass began
  std::optional<uint32_t> counter_;  // the change counter the last round read at

  std::atomic<bool> ready_{false};
  std::atomic<int64_t> lastRoundRows_{0}, rowsRead_{0}, rounds_{0};
  mutable std::mutex statusMutex_;
  std::string error_;
  std::optional<std::chrono::steady_clock::time_point> lastRoundAt_;

  std::mutex runMutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velto::web
