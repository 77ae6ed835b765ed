// `velto-admin archive`: moves the punches before a time out of adms.db into an archive
// file of the same schema, while velto runs.
//
// Each batch is one transaction over both files (the archive is attached to the store's
// connection): the rows are copied into the archive, compared with their originals, and only
// then deleted from adms.db; SQLite commits the two files atomically (its super-journal), so
// a kill at any moment leaves every row in exactly one of the files, and a new run goes on
// where the last one stopped. Rows keep their id in the archive unless the archive already
// holds that id for another row (velto gives ids again once the largest are gone); they then
// get the archive's next free id.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>

namespace velto::admin {

struct ArchiveRequest {
  int64_t before = 0;          // rows with record_unix_time below this move, deleted or not
  std::string archivePath;     // created with velto's schema when missing
  int64_t batchRows = 0;       // rows per transaction
  // Pacing: after each batch but the last, a pause of the batch's own time times
  // (1 / share - 1), and at least minPause seconds, so that the batches hold the store for at
  // most `share` of the time and velto's writers, which wait for the lock, and its catch-up
  // of the change come in between. share 1 and minPause 0: no pause.
  double share = 1;
  double minPause = 0;
  // Sleeps that many seconds; the default is the thread's sleep (tests give their own).
  std::function<void(double seconds)> pause = nullptr;
};

// The defaults. A transaction holds velto's writes back for its whole run (velto waits at
// most 5 s for a lock), and each one costs velto a catch-up of the change: a read of every
// page of the store, whatever the batch's size, during which its uploads and handshakes
// wait and its polls read the file. 100,000 rows keep a batch well under the 5 s (about
// 0.3 s here, up to 2.5 s on a slow disk, docs/performance.md) and the catch-ups few. Run
// back to back, the batches starve velto's writers (the archive takes the lock again before
// a waiting writer polls for it) and its catch-ups overlap the next change; with 1 % of the
// time in batches, 100 terminals on two cores see push p99 within 10x and poll p99 within
// 3x of the same terminals alone, at about 265,000 punches a minute (bench/archive_live.sh).
inline constexpr int64_t kDefaultArchiveBatch = 100000;
inline constexpr double kDefaultArchiveShare = 0.01;
inline constexpr double kDefaultArchiveMinPause = 1;

struct ArchiveResult {
  int64_t planned = 0;  // rows to move, as counted before the first batch
  int64_t moved = 0;
  int64_t transactions = 0;  // each changes adms.db once: velto reads its index again after it
};

// Moves the rows; `progress` (may be empty) is called once the rows to move are counted,
// then after each committed batch. Throws
// AdminError when a file cannot be used (missing, not a velto store, locked beyond 5 s, in
// write-ahead-log mode, where SQLite cannot commit two files atomically) or a check fails;
// what was committed before stays committed, and a new run finishes the job.
ArchiveResult archivePunches(sqlite3* db, const std::string& dbPath, const ArchiveRequest& request,
                             const std::function<void(const ArchiveResult&)>& progress);

}  // namespace velto::admin
