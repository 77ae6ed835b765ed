// The index of live records (punch_index.h) kept valid for adms.db: it ties together the
// index's life (index_life.h), the validity protocol (file_validity.h), the build
// (index_builder.h) and the scan limit (scan_limiter.h).
//
// The index has a companion view, `last_syncs` in memory (last_sync_table.h), built in the
// same build, installed and dropped with it, and kept valid by the same protocol.
//
// Readers ask readAt() inside their read transaction with the file state read in it; the
// index answers when the validity protocol says it holds exactly that snapshot, else the
// request goes the plain way (its own statement, with a scan slot). velto's writer tells it
// about every write transaction (beginWrite/endWrite). Builds run on one background thread
// of the index's own; rows velto commits during a build are logged and applied before the
// index is installed.
//
// Another program's change: once an index is installed, the builder takes a fingerprint of
// the file at a counter the index holds (the baseline). When the counter then moves and
// velto's own writes do not explain it, the index catches up (catch_up.h): the builder reads
// only the rowid ranges that changed and applies them, at a cost in proportion to the change
// plus one read of the tables' pages, and reads `last_syncs` again whole into a new view (a
// cost in proportion to the terminals); a change it cannot take in that way (no baseline, a
// schema change, too many changed leaves) drops both for a whole build, as before.
//
// Parked requests: routes that look records up hold their request back while the views are
// not settled (index_life.h: a build is wanted or running, the views catch up, or the
// baseline's walk holds requests), and resume when a move of the phase settles it; move()
// is the only place that moves the phase.
//
// Nothing done under the lock grows with the stored history: views that are dropped are
// freed after it is released, and a catch-up takes its changed ranges out of the index with
// the views lent to it, outside the lock (no request reads them meanwhile: the counter is
// unexplained until the catch-up is over).
//
// A build runs at a lower CPU priority (base/thread_priority.h): requests go first when both
// want a core. Catching up keeps the normal priority: requests wait for it.
//
// Never holds its lock while waiting for a file lock. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "store/file/file_state.h"
#include "store/file/file_validity.h"
#include "store/views/index_builder.h"
#include "store/views/index_life.h"
#include "store/views/last_sync_table.h"
#include "store/views/punch_index.h"
#include "store/views/scan_limiter.h"
#include "store/file/file_fingerprint.h"

namespace velto::store {

class CommittedHeader;
class ConnectionPool;

struct LiveIndexOptions {
  unsigned scanSlots = 0;  // full scans allowed at once (0: one per core)
  int64_t chunkRows = 0;   // live rows per read transaction of the build (0: the default)
  // The hashes' seed; random per process when unset (makes the hashes unpredictable).
  std::optional<uint64_t> seed = std::nullopt;
  // Bits of every hash that count; tests make it 0 so that every key collides.
  uint64_t keyMask = ~uint64_t{0};
  // The pause before a build after so many broken ones.
  std::function<std::chrono::milliseconds(unsigned failures)> pause = pauseAfter;
  // Called between the build's read transactions (tests write there as another program).
  std::function<void()> afterSnapshot = nullptr;
  // Called between a sliced download's read transactions (tests write there too).
  std::function<void()> betweenSlices = nullptr;
  // How long a fingerprint's walk reads in its first read transaction, and in each later
  // piece (live_index.cpp); tests make them 0 to pause between every two rounds of reading.
  std::chrono::steady_clock::duration fingerprintFirst = std::chrono::seconds(2);
  std::chrono::steady_clock::duration fingerprintPiece = std::chrono::milliseconds(50);
  // Called between two pieces of a fingerprint's walk, with no transaction open.
  std::function<void()> betweenPieces = nullptr;
  // Called while a catch-up applies its change to the views lent to it (tests).
  std::function<void()> whileApplying = nullptr;
  // Called when a write of velto's has begun, holding the write lock (tests queue further
  // writes there).
  std::function<void()> writeBegun = nullptr;
  // Threads that read a fingerprint's pages, and take a catch-up's changed ranges out of
  // the index, the builder's own included (0: one per core).
  unsigned fingerprintThreads = 0;
};

class LiveIndex {
 public:
  explicit LiveIndex(ConnectionPool& pool, LiveIndexOptions options = {});
  ~LiveIndex();  // stops a running build; parked requests it keeps are dropped, uncalled
  LiveIndex(const LiveIndex&) = delete;
  LiveIndex& operator=(const LiveIndex&) = delete;

  // Asks for a build when no index is installed and none is running or wanted.
  void startBuild();

  uint64_t serialKey(std::string_view s) const { return keys_.serialKey(s); }
  uint32_t employeeKey(std::string_view s) const { return keys_.employeeKey(s); }

  // Reader side: call inside a read transaction with the state read in it. Runs `query`
  // under the index's lock and gives its result when the index holds exactly that
  // snapshot; false otherwise (`query` may also say false: it cannot answer this one).
  // With `lineage`, also gives the validity protocol's lineage of that snapshot.
  bool readAt(const std::optional<FileState>& state,
              const std::function<bool(const PunchIndex&)>& query, uint64_t* lineage = nullptr);
  // Whether the index holds the snapshot of `state` too, and only velto's own writes
  // happened since the snapshot readAt gave `lineage` for (file_validity.h).
  bool holdsSince(const std::optional<FileState>& state, uint64_t lineage);
  // A sliced download is between two read transactions (a hook for tests).
  void betweenSlices() const {
    if (options_.betweenSlices) options_.betweenSlices();
  }
  // The same for a poll: when `last_syncs` is kept in memory (last_sync_table.h) and holds
  // exactly that snapshot, sets `first` to the serial's first timestamp (nothing for no row)
  // and gives true.
  bool readLastSyncAt(const std::optional<FileState>& state, std::string_view serialNumber,
                      std::optional<int64_t>& first);

  // The same without a transaction (file_validity.h, "Readers without a transaction"): a
  // poll then takes no lock. False when the index cannot vouch for the file as committed
  // right now; the caller then takes its read transaction.
  bool readLastSyncCommitted(std::string_view serialNumber, std::optional<int64_t>& first);

  // Writer side. beginWrite: inside the write transaction, write lock held; gives whether
  // the index holds the snapshot being written (then `query` ran, as in readAt).
  bool beginWrite(const std::optional<FileState>& state,
                  const std::function<void(const PunchIndex&)>& query = {});
  // Between beginWrite and endWrite: runs `query` when an index installed meanwhile holds
  // the snapshot being written (a build may finish while a writer waits for a scan slot).
  bool queryWhileWriting(const std::function<void(const PunchIndex&)>& query);
  using WriteEnd = FileValidity::WriteEnd;
  // What one write of velto's did to `last_syncs`.
  struct LastSyncWrite {
    enum class Kind { kInserted, kUpdated } kind;
    std::string_view serialNumber;
    int64_t timestamp;
  };
  // After COMMIT (or the rollback): `changed` when the transaction changed rows; `rows` the
  // records it inserted; `lastSyncs` its changes to `last_syncs`, in the order it made them.
  // A transaction with `lastSyncs` and no `rows` wrote `last_syncs` alone; any other may
  // have written `records`.
  void endWrite(WriteEnd end, bool changed, std::vector<IndexedRow> rows,
                std::span<const LastSyncWrite> lastSyncs = {});

  ScanLimiter& scans() { return limiter_; }

  // Whether requests find the index settled (index_life.h).
  bool settled() const;
  // Gives true when settled; else keeps `resume` and calls it once, from the builder's
  // thread, when the index is next settled.
  bool whenSettled(std::function<void()> resume);

  // For tests and measurements.
  IndexLife::Phase phase() const;
  bool installed() const;
  // Waits until no build is running, wanted or paused, and the requests parked during the
  // last one were resumed; gives installed().
  bool waitUntilIdle();
  size_t memoryBytes() const;
  size_t punchCount() const;
  // `last_syncs` kept in memory: its serial numbers and bytes (0 when not kept).
  size_t lastSyncSerials() const;
  size_t lastSyncBytes() const;
  // How often the file was found changed by someone else.
  uint64_t changesSeen() const;
  // How many of those changes the index took in without a whole build.
  uint64_t changesCaughtUp() const;
  // How many look-ups the index has answered.
  uint64_t answers() const;

 private:
  // The one place that moves the phase: tells the scan limit what the views offer, starts
  // the builder, resumes parked requests when the phase becomes settled and frees what the
  // move handed out, both outside the lock. Gives what the caller asked to keep of what
  // the move handed out (`keep`), else nothing.
  IndexLife::Output move(std::unique_lock<std::mutex>& lock, IndexLife::Event event,
                         IndexLife::Input input = {}, bool keep = false);
  // The counter moved and velto's writes do not explain it.
  void unexplainedChange(std::unique_lock<std::mutex>& lock);
  // The builder's work in kCatchingUp, and after a build installed the index.
  void catchUp(std::unique_lock<std::mutex>& lock);
  void takeBaseline(std::unique_lock<std::mutex>& lock);
  // LiveIndexOptions::fingerprintThreads, or one per core.
  unsigned catchUpThreads() const;
  // Runs `walk`, a fingerprint's walk over `db`, inside a read snapshot with the pacing it
  // passes on (live_index.cpp), and again, kWalkAttempts times at most, while velto's own
  // writes of `records` cut it short. `walk` gives whether it is done; it is also given the
  // connections of the threads that help it read (table_fingerprint.h).
  using Walk = std::function<bool(const WalkPacing&, std::span<sqlite3* const> helpers)>;
  void walkInPieces(sqlite3* db, bool holdRequests, const Walk& walk);
  // One attempt's walk, whose `snapshot` began at `counter`. `ownRecords` is set when a
  // pause gave up because velto's own writes changed `records` meanwhile.
  struct Pieces {
    uint32_t counter = 0;
    bool ownRecords = false;
  };
  // `holdRequests`: from the first pause on, gated requests are held back (settled() is
  // false) until the walk's owner ends the hold; so velto's own writes of `records` stop
  // cutting the walk short.
  WalkPacing pacing(sqlite3* db, ReadSnapshot& snapshot, Pieces& pieces,
                    bool holdRequests = false);
  // Resumes the parked requests when the phase is settled.
  void resumeParked(std::unique_lock<std::mutex>& lock);
  bool checkSnapshot(uint64_t epoch, IndexBuilder::Snapshot kind, uint32_t counter,
                     IndexBuilder::Built* built);
  // Whether the installed views hold the snapshot of `state` (a reader's); asks for a build
  // when none is installed and drops them on an unexplained change. mutex_ held.
  bool holdsSnapshot(std::unique_lock<std::mutex>& lock, const std::optional<FileState>& state);
  void buildLoop();

  ConnectionPool& pool_;
  const LiveIndexOptions options_;
  const PunchIndex keys_;  // hashing only: the same seed as every index built here
  const PageHasher hasher_;  // the fingerprints' pages, seeded like the keys
  ScanLimiter limiter_;
  const std::unique_ptr<CommittedHeader> committed_;  // may be null

  mutable std::mutex mutex_;
  std::condition_variable changed_;    // any of the state below changed
  // Guarded by mutex_: the views and what each phase owns (the build's log, the baseline:
  // the file's fingerprint at a counter the views held, velto's own writes since then
  // appended rows above its largest).
  IndexLife life_;
  FileValidity validity_;              // guarded by mutex_
  uint64_t caughtUp_ = 0;              // guarded by mutex_
  std::vector<std::function<void()>> parked_;  // guarded by mutex_; see whenSettled()
  int resuming_ = 0;                   // guarded by mutex_; move() calling parked requests
  uint64_t answers_ = 0;               // guarded by mutex_
  std::thread builder_;                // started by the first build wanted
};

}  // namespace velto::store
