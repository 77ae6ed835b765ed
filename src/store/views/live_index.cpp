// The index of live records kept valid for the file: readers, velto's writer and the builder.
#include "store/views/live_index.h"

#include <malloc.h>

#include <algorithm>
#include <random>
#include <thread>

#include "base/thread_priority.h"
#include "store/views/catch_up.h"
#include "store/file/committed_header.h"
#include "store/sqlite/connection_pool.h"

namespace velto::store {
namespace {

// How long a fingerprint holds one read transaction (LiveIndexOptions). velto's writer waits
// 5 s for its COMMIT (the busy timeout): the first 2 s leave room for the write itself, and
// cover the whole walk of a store of up to about 30M punches (2.3 us per page on a loaded
// 2-core machine). A larger store is read on in pieces of 50 ms, between which velto's
// writers commit; a piece goes on only where nothing but velto's writes of `last_syncs`
// came between (FileValidity::ownWritesBetween), which leave the pages of `records` as they
// were.
// A pause waits this many times 1 ms for a commit of velto's on its way to endWrite.
constexpr int kPauseAttempts = 50;
// Walks started again after velto's own writes of `records` cut one short.
constexpr int kWalkAttempts = 3;

uint64_t randomSeed() {
  std::random_device device;
  return (uint64_t{device()} << 32) ^ device();
}

}  // namespace

LiveIndex::LiveIndex(ConnectionPool& pool, LiveIndexOptions options)
    : pool_(pool),
      options_(std::move(options)),
      keys_(options_.seed ? *options_.seed : randomSeed(), options_.keyMask),
      hasher_(randomSeed()),
      limiter_(options_.scanSlots),
      committed_(CommittedHeader::open(pool.path())) {}

LiveIndex::~LiveIndex() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  limiter_.stop();
  changed_.notify_all();
  if (builder_.joinable()) builder_.join();
}

void LiveIndex::move(std::unique_lock<std::mutex>& lock, IndexLife::Event event,
                     std::optional<uint32_t> counter) {
  life_.on(event, counter);
  const IndexLife::Phase phase = life_.phase();
  limiter_.indexInstalled(phase == IndexLife::Phase::kInstalled);
  limiter_.holdForIndex(phase == IndexLife::Phase::kCatchingUp);
  if (!life_.idle() && !builder_.joinable()) builder_ = std::thread([this] { buildLoop(); });
  changed_.notify_all();
  resumeParked(lock);
}

void LiveIndex::resumeParked(std::unique_lock<std::mutex>& lock) {
  if (!settledLocked() || parked_.empty()) return;
  std::vector<std::function<void()>> resume;
  resume.swap(parked_);
  ++resuming_;
  lock.unlock();
  for (auto& r : resume) r();
  lock.lock();
  --resuming_;
  changed_.notify_all();
}

void LiveIndex::unexplainedChange(std::unique_lock<std::mutex>& lock) {
  // The builder is reading the change already; what it reads is the file as it is then.
  if (life_.phase() == IndexLife::Phase::kCatchingUp) return;
  switch (validity_.unexplainedChange(index_ != nullptr && baseline_.has_value())) {
    case FileValidity::Reaction::kCatchUp:
      move(lock, IndexLife::Event::kChangeSeen);
      return;
    case FileValidity::Reaction::kDropAndRebuild:
      index_.reset();
      lastSyncs_.reset();
      baseline_.reset();
      buildLog_.clear();
      move(lock, IndexLife::Event::kFileChanged);
      return;
  }
}

void LiveIndex::catchUp(std::unique_lock<std::mutex>& lock) {
  const uint64_t epoch = validity_.epoch();
  std::optional<FileFingerprint> baseline = std::move(baseline_);
  baseline_.reset();
  lock.unlock();
  bool caught = false;
  std::unique_ptr<Connection> connection;
  if (baseline && Connection::open(pool_.path(), connection, true).isOk()) {
    walkInPieces(connection->db(), false, [&](const WalkPacing& pacing,
                                              std::span<sqlite3* const> helpers) {
      std::optional<CatchUpPlan> plan =
          planCatchUp(*connection, keys_, hasher_, *baseline, pacing, helpers);
      // Applied within the last snapshot read: nobody can commit before the counter is set.
      // A writer that committed before it is in the plan's tail and applies nothing after it.
      lock.lock();
      if (plan && !stop_ && index_ && validity_.epoch() == epoch &&
          applyCatchUp(*connection, *plan, *index_, catchUpThreads())) {
        validity_.countFrom(plan->print.changeCounter);
        lastSyncs_ = std::move(plan->lastSyncs);
        baseline_ = std::move(plan->print);
        caught = true;
      }
      lock.unlock();
      return caught;
    });
  }
  lock.lock();
  if (stop_) return;
  if (caught) {
    ++caughtUp_;
    move(lock, IndexLife::Event::kCaughtUp);
  } else {
    index_.reset();  // a declined or failed catch-up may have spoiled it
    lastSyncs_.reset();
    baseline_.reset();
    move(lock, IndexLife::Event::kFileChanged);
  }
}

void LiveIndex::takeBaseline(std::unique_lock<std::mutex>& lock) {
  const uint64_t epoch = validity_.epoch();
  lock.unlock();
  std::unique_ptr<Connection> connection;
  if (Connection::open(pool_.path(), connection, true).isOk()) {
    sqlite3* db = connection->db();
    walkInPieces(db, true, [&](const WalkPacing& pacing, std::span<sqlite3* const> helpers) {
      std::optional<FileFingerprint> print = fingerprintFile(db, hasher_, pacing, helpers);
      lock.lock();
      const bool taken = print && !stop_ && index_ && validity_.epoch() == epoch &&
                         validity_.await(lock, changed_, print->changeCounter) ==
                             FileValidity::Verdict::kExplained;
      if (taken) baseline_ = std::move(print);
      lock.unlock();
      return taken;
    });
  }
  lock.lock();
  baselinePending_ = false;
  holdingForBaseline_ = false;
  resumeParked(lock);
  changed_.notify_all();
}

unsigned LiveIndex::catchUpThreads() const {
  return options_.fingerprintThreads != 0 ? options_.fingerprintThreads
                                          : std::max(1u, std::thread::hardware_concurrency());
}

void LiveIndex::walkInPieces(sqlite3* db, bool holdRequests, const Walk& walk) {
  // The helpers' own connections, which give up at once on a lock (table_fingerprint.h).
  const unsigned threads = catchUpThreads();
  std::vector<std::unique_ptr<Connection>> crew;
  std::vector<sqlite3*> helpers;
  for (unsigned i = 1; i < threads; ++i) {
    std::unique_ptr<Connection> helper;
    if (!Connection::open(pool_.path(), helper, true).isOk()) break;
    sqlite3_busy_timeout(helper->db(), 0);
    helpers.push_back(helper->db());
    crew.push_back(std::move(helper));
  }
  for (int attempt = 0; attempt < kWalkAttempts; ++attempt) {
    ReadSnapshot snapshot(db);
    std::optional<FileState> state;
    if (snapshot.begin() == SQLITE_OK) state = readFileState(db);
    if (!state || state->wal) return;
    Pieces pieces{state->changeCounter};
    if (walk(pacing(db, snapshot, pieces, holdRequests), helpers) || !pieces.ownRecords) return;
  }
}

WalkPacing LiveIndex::pacing(sqlite3* db, ReadSnapshot& snapshot, Pieces& pieces,
                             bool holdRequests) {
  WalkPacing pacing;
  pacing.first = options_.fingerprintFirst;
  pacing.piece = options_.fingerprintPiece;
  pacing.pause = [this, db, &snapshot, &pieces, holdRequests] {
    if (holdRequests) {
      // From the first pause on, requests that could write `records` wait at their gate.
      std::lock_guard<std::mutex> lock(mutex_);
      holdingForBaseline_ = true;
    }
    for (int attempt = 0; attempt < kPauseAttempts; ++attempt) {
      // A writer waiting for the lock takes it now; the next read waits for its commit.
      snapshot.end();
      if (options_.betweenPieces) options_.betweenPieces();
      if (snapshot.begin() != SQLITE_OK) return false;
      const std::optional<FileState> state = readFileState(db);
      if (!state || state->wal) return false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return false;
        switch (validity_.ownWritesBetween(pieces.counter, state->changeCounter)) {
          case FileValidity::Between::kOwnWithoutRecords:
            pieces.counter = state->changeCounter;
            return true;
          case FileValidity::Between::kOwnWithRecords:
            pieces.ownRecords = true;
            return false;
          case FileValidity::Between::kOther:
            return false;
          case FileValidity::Between::kNotYet:
            break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  return pacing;
}

void LiveIndex::startBuild() {
  std::unique_lock<std::mutex> lock(mutex_);
  move(lock, IndexLife::Event::kStartAsked);
}

bool LiveIndex::holdsSnapshot(std::unique_lock<std::mutex>& lock,
                              const std::optional<FileState>& state) {
  if (!state || state->wal) return false;
  if (!index_) {
    move(lock, IndexLife::Event::kNeeded, state->changeCounter);
    return false;
  }
  if (validity_.await(lock, changed_, state->changeCounter) != FileValidity::Verdict::kExplained) {
    if (index_) unexplainedChange(lock);
    return false;
  }
  return index_ != nullptr;
}

bool LiveIndex::readAt(const std::optional<FileState>& state,
                       const std::function<bool(const PunchIndex&)>& query, uint64_t* lineage) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!holdsSnapshot(lock, state) || !query(*index_)) return false;
  ++answers_;
  if (lineage != nullptr) *lineage = validity_.lineage();
  return true;
}

bool LiveIndex::holdsSince(const std::optional<FileState>& state, uint64_t lineage) {
  std::unique_lock<std::mutex> lock(mutex_);
  return holdsSnapshot(lock, state) && validity_.lineage() == lineage;
}

bool LiveIndex::readLastSyncAt(const std::optional<FileState>& state,
                               std::string_view serialNumber, std::optional<int64_t>& first) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!holdsSnapshot(lock, state) || !lastSyncs_) return false;
  first = lastSyncs_->first(serialNumber);
  ++answers_;
  return true;
}

bool LiveIndex::readLastSyncCommitted(std::string_view serialNumber,
                                      std::optional<int64_t>& first) {
  if (!committed_) return false;
  // Read before the lock: a counter equal to the one the views hold then was the file's
  // at some moment between the read and the answer (file_validity.h).
  const CommittedHeader::Reading header = committed_->read();
  std::unique_lock<std::mutex> lock(mutex_);
  if (!index_ || !lastSyncs_) return false;
  if (!header.state || header.state->wal) return false;
  if (header.writeLocked && !validity_.writing()) return false;
  // velto's writer is finishing its commit: its rows are applied when it has.
  if (validity_.await(lock, changed_, header.state->changeCounter) !=
          FileValidity::Verdict::kExplained ||
      !index_ || !lastSyncs_) {
    return false;
  }
  first = lastSyncs_->first(serialNumber);
  ++answers_;
  return true;
}

bool LiveIndex::beginWrite(const std::optional<FileState>& state,
                           const std::function<void(const PunchIndex&)>& query) {
  std::unique_lock<std::mutex> lock(mutex_);
  bool unexplained = false;
  const bool holds = validity_.beginWrite(state, &unexplained);
  if (unexplained) unexplainedChange(lock);
  if (!holds || !index_) return false;
  if (query) query(*index_);
  return true;
}

bool LiveIndex::queryWhileWriting(const std::function<void(const PunchIndex&)>& query) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!validity_.holdsWrite() || !index_) return false;
  query(*index_);
  return true;
}

void LiveIndex::endWrite(WriteEnd end, bool changed, std::vector<IndexedRow> rows,
                         std::span<const LastSyncWrite> lastSyncs) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A rolled-back transaction, also one whose COMMIT failed, leaves the file at the
    // counter it had. Should the file have moved all the same, the next request finds a
    // counter nobody explains.
    if (validity_.endWrite(end, changed, !rows.empty() || lastSyncs.empty())) {
      for (const LastSyncWrite& write : lastSyncs) {
        if (!lastSyncs_) break;
        if (write.kind == LastSyncWrite::Kind::kInserted) {
          lastSyncs_->inserted(write.serialNumber, write.timestamp);
        } else {
          lastSyncs_->updated(write.serialNumber, write.timestamp);
        }
      }
      // During a build `last_syncs` needs no log: the last snapshot reads it whole.
      if (index_) {
        index_->apply(rows);
      } else if (life_.phase() == IndexLife::Phase::kBuilding) {
        buildLog_.insert(buildLog_.end(), std::make_move_iterator(rows.begin()),
                         std::make_move_iterator(rows.end()));
      }
    }
  }
  changed_.notify_all();
}

bool LiveIndex::checkSnapshot(uint64_t epoch, IndexBuilder::Snapshot kind, uint32_t counter,
                              IndexBuilder::Built* built) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (kind == IndexBuilder::Snapshot::kFirst) {
    // Wait out a writer that has committed but not yet applied: its rows would be missed.
    changed_.wait(lock, [&] { return validity_.mayCountFrom(counter) || stop_; });
    if (stop_ || validity_.epoch() != epoch) return false;
    validity_.countFrom(counter);
    return true;
  }
  if (stop_ || validity_.epoch() != epoch) return false;
  if (validity_.await(lock, changed_, counter) != FileValidity::Verdict::kExplained) {
    unexplainedChange(lock);
    return false;
  }
  if (stop_ || validity_.epoch() != epoch) return false;
  if (kind == IndexBuilder::Snapshot::kLast) {
    built->index->apply(built->tail);
    built->index->apply(buildLog_);
    buildLog_.clear();
    index_ = std::move(built->index);
    lastSyncs_ = std::move(built->lastSyncs);
    baselinePending_ = true;
    move(lock, IndexLife::Event::kInstalled);
  }
  return true;
}

void LiveIndex::buildLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || !life_.idle(); });
    if (stop_) return;
    if (life_.phase() == IndexLife::Phase::kCatchingUp) {
      catchUp(lock);
      continue;
    }
    if (life_.phase() == IndexLife::Phase::kPaused) {
      changed_.wait_for(lock, options_.pause(life_.failures()), [&] { return stop_; });
      if (stop_) return;
      move(lock, IndexLife::Event::kPauseOver);
      continue;
    }
    if (life_.phase() != IndexLife::Phase::kWanted) continue;
    move(lock, IndexLife::Event::kBuildBegins);
    buildLog_.clear();
    const uint64_t epoch = validity_.epoch();
    lock.unlock();

    IndexBuilder::Options build;
    if (options_.chunkRows > 0) build.chunkRows = options_.chunkRows;
    build.afterSnapshot = options_.afterSnapshot;
    IndexBuilder builder(pool_.path(), keys_, limiter_, std::move(build),
                         [&](IndexBuilder::Snapshot kind, uint32_t counter,
                             IndexBuilder::Built* built) {
                           return checkSnapshot(epoch, kind, counter, built);
                         });
    uint32_t unusableAt = 0;
    IndexBuilder::Result result = IndexBuilder::Result::kFailed;
    // The pass yields the cores to requests, on a thread of its own (its second thread
    // inherits the priority): a catch-up, which requests wait for, keeps the normal one.
    std::thread pass([&] {
      base::lowerThreadPriority();
      result = builder.run(&unusableAt);
    });
    pass.join();
    ::malloc_trim(0);  // a build's spare capacity goes back to the system

    lock.lock();
    buildLog_.clear();
    if (result == IndexBuilder::Result::kInstalled) {  // moved on install
      takeBaseline(lock);
      continue;
    }
    if (validity_.epoch() == epoch) validity_.forget();
    if (result == IndexBuilder::Result::kUnusable) {
      move(lock, IndexLife::Event::kUnusable, unusableAt);
    } else {
      move(lock, IndexLife::Event::kBroken);
    }
  }
}

bool LiveIndex::settled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return settledLocked() || stop_;
}

bool LiveIndex::whenSettled(std::function<void()> resume) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (settledLocked() || stop_) return true;
  parked_.push_back(std::move(resume));
  return false;
}

IndexLife::Phase LiveIndex::phase() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return life_.phase();
}

bool LiveIndex::installed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index_ != nullptr;
}

bool LiveIndex::waitUntilIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] {
    return (life_.idle() && resuming_ == 0 && !baselinePending_) || stop_;
  });
  return index_ != nullptr;
}

size_t LiveIndex::memoryBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index_ ? index_->memoryBytes() : 0;
}

size_t LiveIndex::punchCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index_ ? index_->punchCount() : 0;
}

size_t LiveIndex::lastSyncSerials() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastSyncs_ ? lastSyncs_->size() : 0;
}

size_t LiveIndex::lastSyncBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastSyncs_ ? lastSyncs_->memoryBytes() : 0;
}

uint64_t LiveIndex::answers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answers_;
}

uint64_t LiveIndex::changesCaughtUp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return caughtUp_;
}

uint64_t LiveIndex::changesSeen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return validity_.epoch();
}

}  // namespace velto::store
