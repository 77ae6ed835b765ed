// Gives back to the system the memory the allocator keeps after a burst of large requests.
//
// Buffers of slow readers, download spools and upload bodies are freed when their requests
// end, but the allocator keeps freed blocks inside its heaps (one per thread that allocated,
// up to eight per core), where the long-lived blocks between them (the index's chunks, the
// sessions) keep them from ever shrinking: after 200 slow readers closed, 40 MiB stayed
// resident until something asked the allocator to give its free pages back. A thread of its
// own looks every `period` at how much the heaps hold free and returns the free pages (the
// blocks stay the allocator's; only their pages leave, and come back on first use) once that
// grew by `threshold` since the last return and the burst is over: the free bytes moved by
// less than a quarter of `threshold` since the look before. Returning walks every heap
// under its lock, so it waits while a burst goes on, unless the burst lasts 30 looks.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace velto::base {

// Bytes the allocator holds free in all its heaps, resident or not.
size_t freeHeapBytes();
// Returns the free pages of every heap to the system.
void returnFreeHeapPages();

class FreedMemoryReturner {
 public:
  static constexpr std::chrono::milliseconds kPeriod{1000};
  static constexpr size_t kThreshold = 4 << 20;
  static constexpr int kMostLooksWaited = 30;

  explicit FreedMemoryReturner(std::chrono::milliseconds period = kPeriod,
                               size_t threshold = kThreshold);
  // Stops and joins the thread.
  ~FreedMemoryReturner();
  FreedMemoryReturner(const FreedMemoryReturner&) = delete;
  FreedMemoryReturner& operator=(const FreedMemoryReturner&) = delete;

  // Whether to return now: free bytes now, at the look before and after the last return;
  // `looksWaited`, looks since the free bytes first grew enough.
  static bool worthReturning(size_t freeNow, size_t freeBefore, size_t freeAfterLast,
                             size_t threshold, int looksWaited) {
    if (freeNow <= freeAfterLast || freeNow - freeAfterLast < threshold) return false;
    const size_t moved = freeNow > freeBefore ? freeNow - freeBefore : freeBefore - freeNow;
    return moved < threshold / 4 || looksWaited >= kMostLooksWaited;
  }

 private:
  void run();

  const std::chrono::milliseconds period_;
  const size_t threshold_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace velto::base
