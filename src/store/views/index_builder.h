// One build of the punch index: a pass over the live rows of `records` in short read
// transactions by rowid range (one long transaction would hold velto's writer's COMMIT past
// its busy timeout), on two threads over the halves of the range when a second scan slot is
// free, each on a connection of its own.
//
// Every snapshot is handed to the owner's check (LiveIndex: the validity protocol): the
// first one starts the count, every later one must show a counter that velto's own writes
// explain, else the build stops. The last snapshot reads the rows beyond the scanned range
// and the whole of `last_syncs`, and the owner installs both within that same check, so that
// no write slips between.
//
// One build per object, run on the caller's thread; the owner outlives it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store/views/last_sync_table.h"
#include "store/views/punch_index.h"

namespace velto::store {

class Connection;
class ScanLimiter;

// One chunk: the live rows with after < rowid <= upTo, at most `limit` of them (-1: all),
// each given to `take` as the index sees it. Sets `last` to the last rowid read and `count`
// to the rows read. Gives SQLite's result. Call inside a read transaction of `connection`.
int readChunk(Connection& connection, const PunchIndex& keys, int64_t after, int64_t upTo,
              int64_t limit, const std::function<void(const IndexedRow&)>& take, int64_t& last,
              int64_t& count);
// Column `column` of `stmt`'s current row into `v`, in place (a reused value keeps its
// text's capacity).
void readCreatedValue(sqlite3_stmt* stmt, int column, CreatedValue& v);

class IndexBuilder {
 public:
  enum class Snapshot { kFirst, kNext, kLast };
  // What the last snapshot hands over: the finished index, the rows committed past its
  // range, and `last_syncs` read whole (none when not kept in memory).
  struct Built {
    std::unique_ptr<PunchIndex> index;
    std::vector<IndexedRow> tail;
    std::unique_ptr<LastSyncTable> lastSyncs;
  };
  // The owner's check of one snapshot, with its counter, run under the owner's lock while
  // the snapshot is held. For kLast it receives what was built, to install. False stops the
  // build.
  using Check = std::function<bool(Snapshot, uint32_t counter, Built* built)>;
  struct Options {
    int64_t chunkRows = 32768;           // live rows per read transaction
    std::function<void()> afterSnapshot;  // the build's progress, between snapshots (tests)
  };
  IndexBuilder(std::string path, const PunchIndex& keys, ScanLimiter& limiter, Options options,
               Check check);

  enum class Result {
    kInstalled,
    kStopped,   // a check said no (another program's write, or the owner stops)
    kFailed,    // no slot, connection or statement
    kUnusable,  // the file cannot be indexed (write-ahead log, other declared types)
  };
  // With kUnusable, `unusableAt` is the counter at which the file was found so.
  Result run(uint32_t* unusableAt);

 private:
  // Runs `work` in one read snapshot, then the owner's check. kFailed/kUnusable come from
  // `work` (its result), kStopped from the check.
  Result inSnapshot(Connection& connection, Snapshot kind,
                    const std::function<Result(uint32_t counter)>& work, Built* built = nullptr);
  // The live rows with lo < rowid <= hi into `index`, chunk by chunk.
  Result scanRange(Connection& connection, int64_t lo, int64_t hi, PunchIndex& index);

  const std::string path_;
  const PunchIndex& keys_;
  ScanLimiter& limiter_;
  const Options options_;
  const Check check_;
};

}  // namespace velto::store
