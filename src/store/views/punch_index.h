// The live records of `records` (deleted_at IS NULL) in memory, per serial number: what the
// handshake, the duplicate check and the download need to find their rows without reading
// the whole table.
//
// What it holds: per serial number (only rows whose serial_number is a text; keyed by a
// seeded 64-bit hash of it) the rows whose record_unix_time is an integer, as (unix time,
// rowid, 32-bit employee-number hash), 20 bytes each, sorted by (unix time, rowid); and the
// "record created last": the largest created_at in SQLite's order (NULL < numbers < text <
// blob) and, among equal values, the smallest rowid. No texts are kept per row.
//
// What it promises: hashes only select candidates. Every rowid it gives must be read back
// from the file by the caller with SQLite's own comparisons, so a collision can add a
// candidate that the file then rejects but never changes an answer. When is it true for a
// snapshot of the file, and who updates it: see live_index.h. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/views/punch_run.h"
#include "store/file/rowid_range.h"

namespace velto::store {

// A created_at value as SQLite stores it, ordered as SQLite's ORDER BY orders it.
struct CreatedValue {
  enum class Kind : uint8_t { kNull, kInteger, kReal, kText, kBlob };
  Kind kind = Kind::kNull;
  int64_t integer = 0;
  double real = 0;
  std::string bytes;  // text or blob
};

// <0, 0 or >0 as `a` sorts before, with or after `b` (BINARY collation for text).
int compareCreated(const CreatedValue& a, const CreatedValue& b);

// One live row as the index sees it.
struct IndexedRow {
  int64_t rowid = 0;
  uint64_t serial = 0;         // PunchIndex::serialKey of a text serial_number
  uint32_t employee = 0;       // PunchIndex::employeeKey (any value when not a text)
  bool hasIntegerTime = false;  // record_unix_time is an integer
  bool hasRealTime = false;     // ... a real: ranges compare it, so its serial goes the plain way
  int64_t unixTime = 0;
  CreatedValue created;
};


class PunchIndex {
 public:
  // `seed` makes the hashes unpredictable from outside (choose it at random per process).
  // `keyMask` keeps only some bits of every hash: tests give 0 so that all keys collide.
  explicit PunchIndex(uint64_t seed, uint64_t keyMask = ~uint64_t{0})
      : seed_(seed), keyMask_(keyMask) {}

  // created_at texts or blobs longer than this are not kept: a serial whose record created
  // last has one cannot answer `latest` until the next build.
  static constexpr size_t kMaxCreatedBytes = 64;
  // Punches per block while add() collects them (64 KiB).
  static constexpr size_t kBlockPunches = 3276;

  uint64_t serialKey(std::string_view serialNumber) const;
  uint32_t employeeKey(std::string_view employeeNumber) const;

  // Adds a live row. Rows may come in any order; add() collects them unsorted, in blocks,
  // until finish(). A row already present (same rowid) must not be added again.
  void add(const IndexedRow& row);
  // Takes in every row of `other`, an index of other rowids with the same seed; neither is
  // finished yet. finish() then orders them all: rows taken in ascending rowid order (this
  // index's, then `other`'s) that already ascend in time need no sort.
  void merge(PunchIndex&& other);
  // Orders every serial's punches into its run of chunks (punch_run.h), on up to `threads`
  // threads. Call once, after the last add() and merge().
  void finish(unsigned threads = 1);
  // Adds rows committed after finish(), keeping the order. Rows already present (same
  // serial, unix time and rowid) are skipped, so a row may be applied twice.
  void apply(std::span<const IndexedRow> rows);

  // Rowids of the serial's punches at `unixTime` whose employee hash is `employee`.
  void duplicateCandidates(uint64_t serial, uint32_t employee, int64_t unixTime,
                           std::vector<int64_t>& out) const;
  // Rowids of the serial's punches with from <= unix time <= to, ordered by (unix time,
  // rowid). False (and nothing added) when the serial has a row with a real unix time: such
  // a row sorts between integers and only the plain statement orders it right.
  bool rangeRowids(uint64_t serial, int64_t from, int64_t to, std::vector<int64_t>& out) const;

  enum class Latest { kNone, kRow, kUnknown };
  // The record created last of the serial: kNone when it has no live row, kUnknown when its
  // created_at value was too long to keep; with kRow `rowid` is set.
  Latest latest(uint64_t serial, int64_t* rowid) const;
  // Live rows of the serial (all of them, whatever their unix time holds).
  uint64_t liveRows(uint64_t serial) const;

  // Taking in another program's change (live_index.h): the rows of some rowid ranges are
  // removed, then the live rows the file now holds there are applied.
  //
  // Whether every live row kept is a punch (has an integer unix time): only then does
  // removeRanges() find every row of a range.
  bool everyRowIsAPunch() const;
  // Removes the punches whose rowid lies in `ranges` (ascending, disjoint). Serials whose
  // record created last was among them are added to `latestLost`: find it again with
  // forgetLatest() and noteCreated() over the serial's rows (rowidsOf()). One pass over
  // all punches (they are in time order, not rowid order), shared out among `threads`:
  // the owner runs it outside the lock that requests take (live_index.h).
  void removeRanges(std::span<const RowidRange> ranges, std::vector<uint64_t>& latestLost,
                    unsigned threads = 1);
  void rowidsOf(uint64_t serial, std::vector<int64_t>& out) const;
  // The created_at value of the serial's record created last; nothing when it has none or
  // the value was too long to keep.
  const CreatedValue* latestCreated(uint64_t serial) const;
  void forgetLatest(uint64_t serial);
  void noteCreated(uint64_t serial, int64_t rowid, const CreatedValue& created);

  size_t punchCount() const { return punches_; }
  // Bytes held, by capacity, hash-table nodes and buckets included (malloc overhead not).
  size_t memoryBytes() const;

 private:
  struct Serial {
    PunchRun punches;  // filled by finish()
    uint64_t liveRows = 0;
    int64_t latestRowid = 0;
    CreatedValue latestCreated;
    bool hasLatest = false;
    bool latestUnknown = false;
    bool hasRealTime = false;
    uint32_t pending = 0;  // before finish(): 1 + its place in pending_, 0 for none
  };
  // Before finish(): the punches add() collected, in blocks that are never copied to grow.
  using Blocks = std::vector<std::vector<IndexedPunch>>;
  Blocks& pendingOf(Serial& s);
  void noteLatest(Serial& s, const IndexedRow& row);
  static void finishSerial(Serial& s, Blocks& blocks);

  uint64_t seed_;
  uint64_t keyMask_;
  size_t punches_ = 0;
  std::unordered_map<uint64_t, Serial> serials_;
  std::vector<Blocks> pending_;  // outside Serial, which stays small for the finished index
};

}  // namespace velto::store
