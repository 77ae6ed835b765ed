// A fingerprint of one table of adms.db, cheap to compare with an earlier one: the table's
// leaf pages in rowid order, each as the first rowid it holds, its number of rows and a
// seeded hash of its bytes and of the overflow pages its rows continue on.
//
// Why it finds every change: each row of a table lives in exactly one leaf page (and the
// overflow pages of that row), so a row that was inserted, deleted or changed in any column
// changes the bytes of the leaf that holds it before or after. A leaf whose hash is found
// unchanged holds exactly the same rows as before. Comparing two fingerprints therefore
// yields rowid ranges outside which no row changed (table_changes.h). What it cannot
// tell: two different leaves with the same 64-bit hash; the seed is random per process, so
// that takes a chance of 2^-64 per changed leaf, never a crafted file.
//
// Cost: one read of every page of the table (interior, leaf and overflow), at the speed of
// reading the file from the OS page cache and hashing it, the leaves shared out among the
// helpers (WalkHelpers); 16 bytes of memory per leaf page (a leaf holds about 35
// punches).
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "store/file/page_hasher.h"

namespace velto::store {

struct LeafPrint {
  int64_t firstRowid = 0;  // the smallest rowid on the leaf
  uint64_t hash = 0;       // of the leaf's page and its rows' overflow pages, in order
};

struct TableFingerprint {
  std::vector<LeafPrint> leaves;  // ascending firstRowid; empty leaves are left out
  uint64_t rows = 0;              // rows in the whole table
  int64_t maxRowid = 0;           // largest rowid; 0 when the table is empty
};

// The file's page layout, from its header (fixed by the file format).
struct PageGeometry {
  uint32_t pageSize = 0;    // bytes per page
  uint32_t usableSize = 0;  // page size less the bytes reserved at the end of each page
  uint32_t pageCount = 0;   // pages in the file
};

// Reads `count` pages from page `first` on (numbered from 1) into `out`, pageSize bytes
// each. False when they cannot be read. The walk reads runs of neighbouring pages at once:
// one read per page would cost more in calls than in bytes.
using PageReader = std::function<bool(uint32_t first, uint32_t count, unsigned char* out)>;

// How long a walk reads at a stretch. Reading the pages holds a read transaction, which
// keeps every writer from committing, so a large table is read in pieces: after `first`,
// then after each `piece`, the walk calls `pause`, which ends the transaction so that
// writers get in, and comes back inside a new one. It gives true only when the table's pages
// are then exactly as they were (velto's own writes of other tables alone came between),
// so that the pages already read, and the walk's place in the tree, still hold; false makes
// the walk give nothing. Without `pause` the walk gives nothing once `first` has passed.
struct WalkPacing {
  using Clock = std::chrono::steady_clock;
  Clock::duration first = Clock::duration::max();
  Clock::duration piece = Clock::duration::max();
  std::function<bool()> pause;
};

// Readers of a walk's leaves beside its own, on the threads of the helper pool
// (base/helper_pool.h). The leaves are read in takes of neighbouring ones, which the walk's
// own reader and the helpers draw in turn; the first to finish a take after the piece is over
// ends the round, and the walk pauses between rounds. `begin(i)` runs on whichever thread
// reads for helper i in a round, once takes are left for it, and gives the reader it reads
// with, which must see the walk's snapshot; nothing when it cannot, and the others read that
// round without it. `end(i)` follows every begin(i) on the same thread. The result is the
// same whatever the number of helpers or of the pool's threads.
struct WalkHelpers {
  unsigned count = 0;
  size_t take = 64;  // leaves per take: a quarter of a MiB of 4 KiB pages
  std::function<const PageReader*(unsigned)> begin;
  std::function<void(unsigned)> end;
};

// The fingerprint of the table whose b-tree starts at `rootPage`. Nothing when the pages do
// not form a well-formed table b-tree (a page out of range or reached twice, a page of
// another kind, cells that leave their page, rowids out of order), or the pacing gave up:
// the caller then cannot tell what changed and must read the table whole. Total on any page
// contents.
std::optional<TableFingerprint> fingerprintTable(const PageReader& read,
                                                 const PageGeometry& geometry, uint32_t rootPage,
                                                 const PageHasher& hasher,
                                                 const WalkPacing& pacing = {},
                                                 const WalkHelpers& helpers = {});

}  // namespace velto::store
