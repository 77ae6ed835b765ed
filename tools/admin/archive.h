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
};

// The default batch: a transaction holds velto's writes back for its whole run, and velto
// waits at most 5 s for a lock. A batch costs about 2.3 s of disk syncs (both files and the
// super-journal, synced in full) plus about 0.3 s per 100,000 rows on the loaded two-core
// reference machine (docs/performance.md): 100,000 rows keep a margin under 5 s, and each
// batch costs velto one re-read of its index, so fewer are better.
inline constexpr int64_t kDefaultArchiveBatch = 100000;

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
