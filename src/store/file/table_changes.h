// What changed in a table between two fingerprints (table_fingerprint.h), as the rowid
// ranges outside which every row is exactly as before, and whether reading those ranges
// again is cheaper than reading the whole table.
#pragma once

#include <cstdint>
#include <vector>

#include "store/file/rowid_range.h"
#include "store/file/file_fingerprint.h"

namespace velto::store {

struct TableChanges {
  // Ascending, disjoint and not adjacent. A row with a rowid outside them is in both
  // snapshots with the same values, or in neither.
  std::vector<RowidRange> ranges;
  uint64_t leavesBefore = 0;  // leaves of the earlier fingerprint that changed or went
  uint64_t leavesAfter = 0;   // leaves of the later fingerprint that changed or are new
};

// Leaf i of a fingerprint covers the rowids from its first one up to just before the next
// leaf's (the last leaf: every larger rowid). A leaf found unchanged, at the same first
// rowid with the same hash, is left out; each other leaf of either side gives its range.
// The ranges are wider than the changed rows (a leaf holds about 35 punches and the gaps
// after it), never narrower: every row that is not in an unchanged leaf on both sides lies
// in a changed leaf of one side. Pure.
TableChanges compareFingerprints(const TableFingerprint& before, const TableFingerprint& after);

// How a change is taken in.
enum class ChangeCost {
  kNothing,  // no row changed
  kRanges,   // read the ranges again (their cost grows with the changed leaves)
  kWhole,    // read the whole table: the ranges hold too much of it
};

// Reading a changed leaf's rows by rowid range costs about as much per row as the whole
// pass, so the ranges win while they cover a small part of the table. One leaf in 16 keeps
// the ranges' read within a sixteenth of a pass; above it (a VACUUM, a restored backup, a
// mass update) the whole table is read. `maxLeaves` 0: that default. Pure.
ChangeCost costOf(const TableChanges& changes, const TableFingerprint& after,
                  uint64_t maxLeaves = 0);

// Both tables of two fingerprints of the file.
struct FileChanges {
  TableChanges records, lastSyncs;
  ChangeCost recordsCost = ChangeCost::kNothing;
  ChangeCost lastSyncsCost = ChangeCost::kNothing;
};

// A moved schema cookie (a column added, renamed or retyped, a table dropped and created
// again) can change what the rows mean without changing a byte of a leaf, and another page
// size changes every leaf: then both tables are read whole. So is `last_syncs` when it
// appeared or went. Pure.
FileChanges compareFiles(const FileFingerprint& before, const FileFingerprint& after,
                         uint64_t maxLeaves = 0);

}  // namespace velto::store
