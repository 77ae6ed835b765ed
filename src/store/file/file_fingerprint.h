// The fingerprint of the two tables of adms.db as one connection sees them: what the
// catch-up compares to find another program's change (table_changes.h).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <span>

#include "store/file/page_hasher.h"
#include "store/file/table_fingerprint.h"

namespace velto::store {

// What a connection sees of the two tables, taken inside one read transaction.
struct FileFingerprint {
  uint32_t changeCounter = 0;
  uint32_t schemaCookie = 0;  // moves with every change of the schema
  uint32_t pageSize = 0;
  uint32_t usableSize = 0;
  TableFingerprint records;
  std::optional<TableFingerprint> lastSyncs;  // nothing when the file has no last_syncs
};

// The fingerprint of `records` and `last_syncs` as `db` sees them. Call inside a read (or
// write) transaction of `db`: its shared lock keeps every other writer out while the pages
// are read, so the fingerprint is of exactly that snapshot. `records` may be read in pieces
// (`pacing`, its pause run on `db`); `last_syncs` and the header fields are then read in the
// last piece's transaction, which the fingerprint is of. Nothing when the file is in
// write-ahead-log mode (its pages may be newer in the log), has no `records`, or a table's
// pages cannot be read or are not well-formed, or the pacing gave up.
//
// `helpers`: other connections to the same file, in no transaction, whose threads read
// leaves of `records` beside the walk's own (WalkHelpers), each in a read transaction of its
// own per round, begun while `db`'s holds the snapshot (so no writer can have committed
// between). A helper should not wait for a lock (busy timeout 0): a writer about to commit
// keeps new readers out, and the round then goes on without that helper.
std::optional<FileFingerprint> fingerprintFile(sqlite3* db, const PageHasher& hasher,
                                               const WalkPacing& pacing = {},
                                               std::span<sqlite3* const> helpers = {});

}  // namespace velto::store
