// Taking another program's change into the installed index at a cost in proportion to the
// change: the file's fingerprint (table_fingerprint.h) is compared with the one taken when
// the index last held the file (the baseline), and only the rows of the changed rowid ranges
// are read again and applied.
//
// Why the result is exact: outside the changed ranges every row is as it was at the
// baseline; velto's own writes since the baseline only appended rows with rowids above the
// baseline's largest, and that tail is always read again. So removing every indexed row in
// the ranges and the tail, then adding the live rows the file holds there now, gives the
// index a full pass would build. The record created last of a terminal whose known one
// was removed is found again from its remaining rows.
//
// When it declines (a whole pass instead): no baseline; the file's fingerprint cannot be
// taken (write-ahead log, a broken tree, a pause between pieces of the walk that gave up);
// the schema or page size changed; more than a sixteenth of the leaves changed; the index
// keeps rows that are not punches (a unix time that is not an integer), whose rowids it does
// not list; a range that starts at the smallest rowid there is.
//
// `last_syncs` in memory (last_sync_table.h) is read again whole by every plan, in the same
// snapshot, whatever its fingerprint says: the view holds velto's own writes since the
// baseline, which update rows in place, and another program may have undone one of them so
// that the table's pages are again those of the baseline. Reading it costs one pass over as
// many rows as there are terminals, pages the fingerprint has just read.
//
// Both calls run inside one read transaction of `connection` (plan, then apply), so the
// file cannot change between them; the plan's walk over `records` may have begun in earlier
// ones (`pacing`, table_fingerprint.h), all of which held the same pages of `records`. Not
// thread-safe: the owner runs them on its builder's thread, apply() on views that no request
// reads meanwhile (live_index.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "store/views/last_sync_table.h"
#include "store/views/punch_index.h"
#include "store/file/rowid_range.h"
#include "store/file/file_fingerprint.h"

namespace velto::store {

class Connection;

struct CatchUpPlan {
  FileFingerprint print;           // the next baseline
  std::vector<RowidRange> ranges;  // to read again, the tail included
  std::vector<IndexedRow> rows;    // the live rows there now
  // `last_syncs` as the snapshot holds it; nothing when it is not kept in memory.
  std::unique_ptr<LastSyncTable> lastSyncs;
};

// The plan for the snapshot `connection` reads. Nothing when a whole pass is needed.
// `helpers`: connections whose threads read the fingerprint's leaves beside `connection`'s
// (fingerprintFile()).
std::optional<CatchUpPlan> planCatchUp(Connection& connection, const PunchIndex& keys,
                                       const PageHasher& hasher, const FileFingerprint& baseline,
                                       const WalkPacing& pacing = {},
                                       std::span<sqlite3* const> helpers = {});

// Applies `plan` to `index`, the changed ranges taken out on `threads`. False when the index
// cannot take it (it keeps rows that are not punches, or a read failed): the index is then
// spoiled and must be dropped.
bool applyCatchUp(Connection& connection, const CatchUpPlan& plan, PunchIndex& index,
                  unsigned threads = 1);

}  // namespace velto::store
