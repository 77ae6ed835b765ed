// Validity and updates of the punch index, and the scan limit (the build: index_build.cpp).
#include "store/live_index.h"

#include <random>

#include "store/connection_pool.h"
#include "store/sqlite.h"
#include "store/statements.h"

namespace velto::store {
namespace {

uint64_t randomSeed() {
  std::random_device device;
  return (uint64_t{device()} << 32) ^ device();
}

}  // namespace

LiveIndex::LiveIndex(ConnectionPool& pool, unsigned scanSlots, int64_t chunkRows)
    : pool_(pool), keys_(randomSeed()), chunkRows_(chunkRows > 0 ? chunkRows : 32768) {
  const unsigned cores = std::thread::hardware_concurrency();
  freeSlots_ = scanSlots != 0 ? scanSlots : (cores != 0 ? cores : 1);
}

LiveIndex::~LiveIndex() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (builder_.joinable()) builder_.join();
}

void LiveIndex::startBuild() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index_ || building_) return;
  buildWanted_ = true;
  if (!builder_.joinable()) builder_ = std::thread([this] { buildLoop(); });
  changed_.notify_all();
}

void LiveIndex::invalidate() {
  index_.reset();
  expected_.reset();
  buildLog_.clear();
  ++epoch_;
  buildWanted_ = true;
  failedAt_.reset();
  if (!builder_.joinable()) builder_ = std::thread([this] { buildLoop(); });
  changed_.notify_all();
}

bool LiveIndex::explained(std::unique_lock<std::mutex>& lock, uint32_t counter) {
  for (;;) {
    if (expected_ && counter == *expected_) return true;
    // The writer has committed (the counter moved on) but not yet applied its rows.
    const bool inFlight = writing_ && writeBaseKnown_ && expected_ && writeBase_ == *expected_ &&
                          counter == writeBase_ + 1;
    if (!inFlight) return false;
    changed_.wait(lock);
  }
}

bool LiveIndex::readAt(const std::optional<FileState>& state,
                       const std::function<bool(const PunchIndex&)>& query) {
  if (!state || state->wal) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!index_) {
    const bool sameFailure = failedAt_ && *failedAt_ == state->changeCounter;
    if (!building_ && !buildWanted_ && !sameFailure) {
      buildWanted_ = true;
      if (!builder_.joinable()) builder_ = std::thread([this] { buildLoop(); });
      changed_.notify_all();
    }
    return false;
  }
  if (!explained(lock, state->changeCounter)) {
    if (index_) invalidate();
    return false;
  }
  return index_ && query(*index_);
}

bool LiveIndex::beginWrite(const std::optional<FileState>& state,
                           const std::function<void(const PunchIndex&)>& query) {
  std::unique_lock<std::mutex> lock(mutex_);
  writing_ = true;
  writeBaseKnown_ = state && !state->wal;
  writeBase_ = writeBaseKnown_ ? state->changeCounter : 0;
  if (!writeBaseKnown_ || (expected_ && writeBase_ != *expected_)) {
    if (expected_) invalidate();
    return false;
  }
  if (!index_ || !expected_) return false;
  if (query) query(*index_);
  return true;
}

bool LiveIndex::queryWhileWriting(const std::function<void(const PunchIndex&)>& query) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!writing_ || !writeBaseKnown_ || !index_ || !expected_ || *expected_ != writeBase_) {
    return false;
  }
  query(*index_);
  return true;
}

void LiveIndex::endWrite(WriteEnd end, bool changed, std::vector<IndexedRow> rows) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    writing_ = false;
    // A rolled-back transaction, also one whose COMMIT failed, leaves the file at the counter
    // it had (a rollback restores the header too): `expected_` stays. Should the file have
    // moved all the same, the next request finds a counter nobody explains and drops the index.
    if (end == WriteEnd::kCommitted && changed && writeBaseKnown_ && expected_ &&
               *expected_ == writeBase_) {
      expected_ = writeBase_ + 1;
      if (index_) {
        index_->apply(rows);
      } else if (building_) {
        buildLog_.insert(buildLog_.end(), std::make_move_iterator(rows.begin()),
                         std::make_move_iterator(rows.end()));
      }
    }
  }
  changed_.notify_all();
}

LiveIndex::ScanSlot LiveIndex::waitForScanSlot(bool giveUpOnIndex) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A build waiting for its slot goes first: every request after it would otherwise run
  // its own full scan, and a storm of them would hold the build off for long.
  changed_.wait(lock, [&] {
    return (freeSlots_ > 0 && !buildWaiting_) || (giveUpOnIndex && index_) || stop_;
  });
  if ((giveUpOnIndex && index_) || freeSlots_ == 0 || buildWaiting_) return ScanSlot();
  --freeSlots_;
  return ScanSlot(this);
}

LiveIndex::ScanSlot LiveIndex::waitForBuildSlot() {
  std::unique_lock<std::mutex> lock(mutex_);
  buildWaiting_ = true;
  changed_.wait(lock, [&] { return freeSlots_ > 0 || stop_; });
  buildWaiting_ = false;
  changed_.notify_all();
  if (freeSlots_ == 0) return ScanSlot();
  --freeSlots_;
  return ScanSlot(this);
}

LiveIndex::ScanSlot LiveIndex::tryScanSlot() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (freeSlots_ == 0) return ScanSlot();
  --freeSlots_;
  return ScanSlot(this);
}

LiveIndex::ScanSlot::~ScanSlot() {
  if (owner_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(owner_->mutex_);
    ++owner_->freeSlots_;
  }
  owner_->changed_.notify_all();
}

bool LiveIndex::settledLocked() const {
  return index_ || (!building_ && (!buildWanted_ || retryWait_));
}

bool LiveIndex::settled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return settledLocked();
}

bool LiveIndex::whenSettled(std::function<void()> resume) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (settledLocked() || stop_) return true;
  waiting_.push_back(std::move(resume));
  return false;
}

void LiveIndex::resumeIfSettled(std::unique_lock<std::mutex>& lock) {
  if (!settledLocked() || waiting_.empty()) return;
  std::vector<std::function<void()>> resume;
  resume.swap(waiting_);
  lock.unlock();
  for (auto& r : resume) r();
  lock.lock();
}

bool LiveIndex::installed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index_ != nullptr;
}

bool LiveIndex::waitUntilSettled() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return (!building_ && !buildWanted_) || stop_; });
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

uint64_t LiveIndex::changesSeen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return epoch_;
}

}  // namespace velto::store
