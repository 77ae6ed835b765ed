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
    std::unique_lock<std::mutex> lock(mutex_);
    parked_.clear();  // dropped, uncalled
    move(lock, IndexLife::Event::kStop);
  }
  limiter_.stop();
  changed_.notify_all();
  if (builder_.joinable()) builder_.join();
}

IndexLife::Output LiveIndex::move(std::unique_lock<std::mutex>& lock, IndexLife::Event event,
                                  IndexLife::Input input, bool keep) {
  IndexLife::Output out = life_.on(event, std::move(input));
  limiter_.follow(life_.offer());
  if (!life_.idle() && !life_.stopped() && !builder_.joinable()) {
    builder_ = std::thread([this] { buildLoop(); });
  }
  changed_.notify_all();
  resumeParked(lock);
  if (keep) return out;
  if (out.views.index || out.views.lastSyncs || out.baseline) {
    // Freeing a whole index takes in proportion to the history: not under the lock.
    lock.unlock();
    out = {};
    lock.lock();
  }
  return {};
}

void LiveIndex::resumeParked(std::unique_lock<std::mutex>& lock) {
  if (!life_.settled() || parked_.empty()) return;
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
  switch (validity_.unexplainedChange(life_.canCatchUp())) {
    case FileValidity::Reaction::kCatchUp:
      move(lock, IndexLife::Event::kChangeSeen);
      return;
    case FileValidity::Reaction::kDropAndRebuild:
      move(lock, IndexLife::Event::kFileChanged);
      return;
  }
}

void LiveIndex::catchUp(std::unique_lock<std::mutex>& lock) {
  const uint64_t epoch = validity_.epoch();
  std::optional<FileFingerprint> baseline =
      move(lock, IndexLife::Event::kCatchUpBegins, {}, true).baseline;
  lock.unlock();
  Views views;  // lent by the phase while the change is applied
  std::optional<FileFingerprint> print;
  std::unique_ptr<Connection> connection;
  if (baseline && Connection::open(pool_.path(), connection, true).isOk()) {
    walkInPieces(connection->db(), false, [&](const WalkPacing& pacing,
                                              std::span<sqlite3* const> helpers) {
      if (views.index) return false;  // spoiled by an attempt before
      std::optional<CatchUpPlan> plan =
          planCatchUp(*connection, keys_, hasher_, *baseline, pacing, helpers);
      // Applied within the last snapshot read: nobody can commit before the counter is set.
      // A writer that committed before it is in the plan's tail, and applied nothing: the
      // counter was unexplained since the change was seen.
      lock.lock();
      if (plan && life_.phase() == IndexLife::Phase::kCatchingUp && validity_.epoch() == epoch) {
        views = move(lock, IndexLife::Event::kApplying, {}, true).views;
      }
      lock.unlock();
      if (views.index && options_.whileApplying) options_.whileApplying();
      if (!views.index || !applyCatchUp(*connection, *plan, *views.index, catchUpThreads())) {
        return false;
      }
      views.lastSyncs = std::move(plan->lastSyncs);
      print = std::move(plan->print);
      return true;
    });
  }
  baseline.reset();
  connection.reset();
  lock.lock();
  if (print && life_.phase() == IndexLife::Phase::kCatchingUp && validity_.epoch() == epoch) {
    validity_.countFrom(print->changeCounter);
    ++caughtUp_;
    move(lock, IndexLife::Event::kCaughtUp, {.views = std::move(views), .print = std::move(print)});
    return;
  }
  // A declined or failed catch-up may have spoiled the views.
  if (views.index) {
    lock.unlock();
    views = {};
    lock.lock();
  }
  move(lock, IndexLife::Event::kFileChanged);
}

void LiveIndex::takeBaseline(std::unique_lock<std::mutex>& lock) {
  const uint64_t epoch = validity_.epoch();
  lock.unlock();
  std::optional<FileFingerprint> baseline;
  std::unique_ptr<Connection> connection;
  if (Connection::open(pool_.path(), connection, true).isOk()) {
    sqlite3* db = connection->db();
    walkInPieces(db, true, [&](const WalkPacing& pacing, std::span<sqlite3* const> helpers) {
      std::optional<FileFingerprint> print = fingerprintFile(db, hasher_, pacing, helpers);
      lock.lock();
      const bool taken = print && life_.answering() && validity_.epoch() == epoch &&
                         validity_.await(lock, changed_, print->changeCounter) ==
                             FileValidity::Verdict::kExplained;
      if (taken) baseline = std::move(print);
      lock.unlock();
      return taken;
    });
  }
  lock.lock();
  // Views dropped meanwhile are no longer installed: the move then hands the fingerprint out.
  move(lock, IndexLife::Event::kBaselineDone, {.print = std::move(baseline)});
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
      std::unique_lock<std::mutex> lock(mutex_);
      move(lock, IndexLife::Event::kBaselineHolds);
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
        if (life_.stopped()) return false;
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
  if (!life_.answering()) {
    move(lock, IndexLife::Event::kNeeded, {.counter = state->changeCounter});
    return false;
  }
  if (validity_.await(lock, changed_, state->changeCounter) != FileValidity::Verdict::kExplained) {
    if (life_.answering()) unexplainedChange(lock);
    return false;
  }
  return life_.answering() != nullptr;
}

bool LiveIndex::readAt(const std::optional<FileState>& state,
                       const std::function<bool(const PunchIndex&)>& query, uint64_t* lineage) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!holdsSnapshot(lock, state) || !query(*life_.answering()->index)) return false;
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
  if (!holdsSnapshot(lock, state) || !life_.answering()->lastSyncs) return false;
  first = life_.answering()->lastSyncs->first(serialNumber);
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
  const auto lastSyncs = [&] {
    const Views* views = life_.answering();
    return views ? views->lastSyncs.get() : nullptr;
  };
  if (!lastSyncs()) return false;
  if (!header.state || header.state->wal) return false;
  if (header.writeLocked && !validity_.writing()) return false;
  // velto's writer is finishing its commit: its rows are applied when it has.
  if (validity_.await(lock, changed_, header.state->changeCounter) !=
          FileValidity::Verdict::kExplained ||
      !lastSyncs()) {
    return false;
  }
  first = lastSyncs()->first(serialNumber);
  ++answers_;
  return true;
}

bool LiveIndex::beginWrite(const std::optional<FileState>& state,
                           const std::function<void(const PunchIndex&)>& query) {
  if (options_.writeBegun) options_.writeBegun();
  std::unique_lock<std::mutex> lock(mutex_);
  bool unexplained = false;
  const bool holds = validity_.beginWrite(state, &unexplained);
  if (unexplained) unexplainedChange(lock);
  if (!holds || !life_.answering()) return false;
  if (query) query(*life_.answering()->index);
  return true;
}

bool LiveIndex::queryWhileWriting(const std::function<void(const PunchIndex&)>& query) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!validity_.holdsWrite() || !life_.answering()) return false;
  query(*life_.answering()->index);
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
      // During a build `last_syncs` needs no log: the last snapshot reads it whole. (While
      // the views catch up nothing is applied: the counter is unexplained.)
      if (Views* views = life_.answering()) {
        for (const LastSyncWrite& write : lastSyncs) {
          if (!views->lastSyncs) break;
          if (write.kind == LastSyncWrite::Kind::kInserted) {
            views->lastSyncs->inserted(write.serialNumber, write.timestamp);
          } else {
            views->lastSyncs->updated(write.serialNumber, write.timestamp);
          }
        }
        views->index->apply(rows);
      } else if (std::vector<IndexedRow>* log = life_.buildLog()) {
        log->insert(log->end(), std::make_move_iterator(rows.begin()),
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
    changed_.wait(lock, [&] { return validity_.mayCountFrom(counter) || life_.stopped(); });
    if (life_.stopped() || validity_.epoch() != epoch) return false;
    validity_.countFrom(counter);
    return true;
  }
  if (life_.stopped() || validity_.epoch() != epoch) return false;
  if (validity_.await(lock, changed_, counter) != FileValidity::Verdict::kExplained) {
    unexplainedChange(lock);
    return false;
  }
  if (life_.stopped() || validity_.epoch() != epoch) return false;
  if (kind == IndexBuilder::Snapshot::kLast) {
    built->index->apply(built->tail);
    move(lock, IndexLife::Event::kInstalled,
         {.views = {std::move(built->index), std::move(built->lastSyncs)}});
  }
  return true;
}

void LiveIndex::buildLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return life_.stopped() || !life_.idle(); });
    if (life_.stopped()) return;
    if (life_.phase() == IndexLife::Phase::kCatchingUp) {
      catchUp(lock);
      continue;
    }
    if (life_.phase() == IndexLife::Phase::kPaused) {
      changed_.wait_for(lock, options_.pause(life_.failures()), [&] { return life_.stopped(); });
      if (life_.stopped()) return;
      move(lock, IndexLife::Event::kPauseOver);
      continue;
    }
    if (life_.phase() != IndexLife::Phase::kWanted) continue;
    move(lock, IndexLife::Event::kBuildBegins);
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
    if (result == IndexBuilder::Result::kInstalled) {  // moved on install
      takeBaseline(lock);
      continue;
    }
    if (validity_.epoch() == epoch) validity_.forget();
    if (result == IndexBuilder::Result::kUnusable) {
      move(lock, IndexLife::Event::kUnusable, {.counter = unusableAt});
    } else {
      move(lock, IndexLife::Event::kBroken);
    }
  }
}

bool LiveIndex::settled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return life_.settled();
}

bool LiveIndex::whenSettled(std::function<void()> resume) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (life_.settled()) return true;
  parked_.push_back(std::move(resume));
  return false;
}

IndexLife::Phase LiveIndex::phase() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return life_.phase();
}

bool LiveIndex::installed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return life_.answering() != nullptr;
}

bool LiveIndex::waitUntilIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return life_.idle() && resuming_ == 0; });
  return life_.answering() != nullptr;
}

size_t LiveIndex::memoryBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Views* views = life_.answering();
  return views ? views->index->memoryBytes() : 0;
}

size_t LiveIndex::punchCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Views* views = life_.answering();
  return views ? views->index->punchCount() : 0;
}

size_t LiveIndex::lastSyncSerials() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Views* views = life_.answering();
  return views && views->lastSyncs ? views->lastSyncs->size() : 0;
}

size_t LiveIndex::lastSyncBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Views* views = life_.answering();
  return views && views->lastSyncs ? views->lastSyncs->memoryBytes() : 0;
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
