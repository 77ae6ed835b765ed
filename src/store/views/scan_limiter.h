// The limit on full-table scans of `records`: no more at once than slots (one per core by
// default), so that a storm of requests the index cannot answer does not turn into as many
// scans competing for the cores and the page cache.
//
// Who takes a slot: a request that runs its statement instead of asking the index, and each
// thread of the index's build. A build waiting for its first slot goes before waiting
// requests: every request after it would otherwise scan on its own, and a storm of them
// would hold the build off for long. A request that waits may ask to give up as soon as an
// index answers (it then asks the index instead); LiveIndex tells the limiter what the index
// offers at each move of its phase (follow()).
//
// Thread-safe. Slots return to the limiter when their ScanSlot goes out of scope; the
// limiter must outlive every slot it gave.
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

namespace velto::store {

class ScanLimiter;

// What the views offer a request that waits for a slot (IndexLife::offer()).
enum class IndexOffer {
  kNothing,  // no index answers: requests scan
  kAnswers,  // an index answers: requests waiting with kUntilIndexReady ask it instead
  // The index takes in another program's change (a moment, not a pass): requests waiting
  // with kUntilIndexReady take no slot, they wait for the index instead of starting a full
  // scan that would last far longer.
  kSoon,
};

// One slot, or none (converts to false). Movable, not copyable.
class ScanSlot {
 public:
  ScanSlot() = default;
  ScanSlot(ScanSlot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
  ScanSlot& operator=(ScanSlot&& o) noexcept {
    std::swap(owner_, o.owner_);
    return *this;
  }
  ~ScanSlot();
  explicit operator bool() const { return owner_ != nullptr; }

 private:
  friend class ScanLimiter;

// What the views offer a request that waits for a slot (IndexLife::offer()).
enum class IndexOffer {
  kNothing,  // no index answers: requests scan
  kAnswers,  // an index answers: requests waiting with kUntilIndexReady ask it instead
  // The index takes in another program's change (a moment, not a pass): requests waiting
  // with kUntilIndexReady take no slot, they wait for the index instead of starting a full
  // scan that would last far longer.
  kSoon,
};
  explicit ScanSlot(ScanLimiter* owner) : owner_(owner) {}
  ScanLimiter* owner_ = nullptr;
};

class ScanLimiter {
 public:
  // `slots` 0: one per core.
  explicit ScanLimiter(unsigned slots = 0);

  enum class Wait {
    kForSlot,          // until a slot is free
    kUntilIndexReady,  // ... or an index is installed: then gives no slot
  };
  // Blocks until a slot is free (and no build waits for one), or with kUntilIndexReady an
  // index is installed, or stop() was called; gives no slot in the last two cases.
  ScanSlot forRequest(Wait wait);
  // A slot for the build's first thread, before any request that waits; none after stop().
  ScanSlot forBuild();
  // A slot if one is free now (the build's second thread; tests holding every slot).
  ScanSlot ifFree();

  // What the index offers from now on; wakes requests waiting with kUntilIndexReady.
  void follow(IndexOffer offer);
  // Wakes every waiter for good: the owner is going away.
  void stop();
  // Whether a build waits for its slot (tests).
  bool buildWaits();

 private:
  friend class ScanSlot;
  void release();

  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned free_;              // guarded by mutex_
  bool buildWaiting_ = false;  // guarded by mutex_
  IndexOffer offer_ = IndexOffer::kNothing;  // guarded by mutex_
  bool stopped_ = false;       // guarded by mutex_
};

}  // namespace velto::store
