// When the punch index (punch_index.h) may answer for the file, who builds it and who keeps
// it up to date, and the limit on full-table scans.
//
// Valid: the index holds exactly the live rows of the file at one value of the file change
// counter (file_state.h), `expected`. A request reads the counter inside its own read
// transaction; equal means the index answers for exactly the snapshot it sees. Different
// means another program changed the file: the index is dropped, a rebuild is scheduled, and
// the request goes the plain way (the statement itself).
//
// Updated by: velto's single writer connection. Inside each write transaction, once its
// write lock is held, it calls beginWrite() with the counter h it reads (h must be
// `expected`, else someone else wrote); after COMMIT, endWrite() applies the inserted rows
// and sets `expected` to h + 1 (h when nothing changed). A reader that meets h + 1 while the
// writer is between COMMIT and endWrite() waits for the apply.
//
// Built by: one background thread, in short read transactions over rowid ranges (a long one
// would hold the writer's COMMIT beyond its busy timeout). Every chunk must see a counter
// that velto's own writes explain, else the build starts over: after a pause that doubles
// with each build another program's writes broke (1 s to 30 s), during which requests go
// the plain way. Rows velto commits meanwhile are logged and applied before the index is
// installed.
//
// Never holds its lock while waiting for a file lock. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "store/file_state.h"
#include "store/punch_index.h"

namespace velto::store {

class Connection;
class ConnectionPool;

class LiveIndex {
 public:
  // `scanSlots`: full scans allowed at once (0: one per core). `chunkRows`: live rows per
  // read transaction of the build (0: the default; tests make it small).
  explicit LiveIndex(ConnectionPool& pool, unsigned scanSlots = 0, int64_t chunkRows = 0);
  ~LiveIndex();  // stops a running build
  LiveIndex(const LiveIndex&) = delete;
  LiveIndex& operator=(const LiveIndex&) = delete;

  // Schedules a build when no index is installed and none is running.
  void startBuild();

  uint64_t serialKey(std::string_view s) const { return keys_.serialKey(s); }
  uint32_t employeeKey(std::string_view s) const { return keys_.employeeKey(s); }

  // Reader side: call inside a read transaction with the state read in it. Runs `query`
  // under the index's lock and gives its result when the index holds exactly that
  // snapshot; false otherwise (`query` may also say false: it cannot answer this one).
  bool readAt(const std::optional<FileState>& state,
              const std::function<bool(const PunchIndex&)>& query);

  // Writer side. beginWrite: inside the write transaction, write lock held; gives whether
  // the index holds the snapshot being written (then `query` ran, as in readAt).
  bool beginWrite(const std::optional<FileState>& state,
                  const std::function<void(const PunchIndex&)>& query = {});
  // Between beginWrite and endWrite: runs `query` when an index installed meanwhile holds
  // the snapshot being written (a build may finish while a writer waits for a scan slot).
  bool queryWhileWriting(const std::function<void(const PunchIndex&)>& query);
  enum class WriteEnd { kCommitted, kRolledBack };
  // After COMMIT (or the rollback): `changed` when the transaction changed rows; `rows` the
  // records it inserted.
  void endWrite(WriteEnd end, bool changed, std::vector<IndexedRow> rows);

  // A slot for one full scan. Empty when the caller asked to give up once an index is
  // installed, and it was.
  class ScanSlot {
   public:
    ScanSlot() = default;
    explicit ScanSlot(LiveIndex* owner) : owner_(owner) {}
    ScanSlot(ScanSlot&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
    ScanSlot& operator=(ScanSlot&& o) noexcept {
      std::swap(owner_, o.owner_);
      return *this;
    }
    ~ScanSlot();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    LiveIndex* owner_ = nullptr;
  };
  ScanSlot waitForScanSlot(bool giveUpOnIndex);
  // A slot if one is free now.
  ScanSlot tryScanSlot();

  // Whether requests find the index settled: installed, or no build running or about to
  // (they then go the plain way). While a build runs, a request is better held back than run: its
  // own full scan would take a scan slot from the build and last about as long.
  bool settled() const;
  // Gives true when settled; else keeps `resume` and calls it once, from the builder's
  // thread, when the build ends. A destroyed index drops what it keeps, uncalled.
  bool whenSettled(std::function<void()> resume);

  // For tests and measurements.
  bool installed() const;
  // Waits until no build is running or wanted; gives installed().
  bool waitUntilSettled();
  size_t memoryBytes() const;
  size_t punchCount() const;
  // How often the file was found changed by someone else (each drops the index).
  uint64_t changesSeen() const;

 private:
  bool explained(std::unique_lock<std::mutex>& lock, uint32_t counter);
  void invalidate();  // mutex_ held
  bool settledLocked() const;  // mutex_ held
  // Calls, outside the lock, what whenSettled() kept, once settled.
  void resumeIfSettled(std::unique_lock<std::mutex>& lock);
  void buildLoop();
  bool build(uint64_t epoch);
  ScanSlot waitForBuildSlot();
  bool inSnapshot(sqlite3* db, uint64_t epoch, bool first,
                  const std::function<bool(const FileState&)>& work,
                  const std::function<void()>& atEnd = {});
  bool scanRange(Connection& connection, uint64_t epoch, int64_t lo, int64_t hi,
                 PunchIndex& index);

  ConnectionPool& pool_;
  const PunchIndex keys_;  // hashing only: the same seed as every index built here

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // any of the state below changed
  std::unique_ptr<PunchIndex> index_;  // guarded by mutex_; valid at *expected_
  std::optional<uint32_t> expected_;   // guarded by mutex_
  uint64_t epoch_ = 0;                 // guarded by mutex_; bumped when the file changed
  bool writing_ = false;               // guarded by mutex_; between beginWrite and endWrite
  uint32_t writeBase_ = 0;             // guarded by mutex_; the counter beginWrite read
  bool writeBaseKnown_ = false;        // guarded by mutex_
  bool buildWanted_ = false;           // guarded by mutex_
  bool building_ = false;              // guarded by mutex_
  std::optional<uint32_t> failedAt_;   // guarded by mutex_; a build found the file unusable
  std::vector<IndexedRow> buildLog_;   // guarded by mutex_; velto's rows committed mid-build
  unsigned freeSlots_;                 // guarded by mutex_
  bool buildWaiting_ = false;          // guarded by mutex_; the build waits for its slot
  bool stop_ = false;                  // guarded by mutex_
  bool retryWait_ = false;             // guarded by mutex_; the pause before a new build
  const int64_t chunkRows_;
  std::vector<std::function<void()>> waiting_;  // guarded by mutex_; see whenSettled()
  std::thread builder_;
};

}  // namespace velto::store
