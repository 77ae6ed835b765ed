// glibc's view of its heaps: mallinfo2() for the free bytes, malloc_trim() to give the
// pages of free blocks back (madvise), from every arena.
#include "base/memory_return.h"

#include <malloc.h>

#include "base/thread_priority.h"

namespace velto::base {

size_t freeHeapBytes() { return mallinfo2().fordblks; }

void returnFreeHeapPages() { ::malloc_trim(0); }

FreedMemoryReturner::FreedMemoryReturner(std::chrono::milliseconds period, size_t threshold)
    : period_(period), threshold_(threshold), thread_([this] { run(); }) {}

FreedMemoryReturner::~FreedMemoryReturner() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void FreedMemoryReturner::run() {
  // Looking and returning walk every heap under its lock: a background thread's work.
  (void)lowerThreadPriority();
  size_t freeAfterLast = freeHeapBytes();
  size_t freeBefore = freeAfterLast;
  int looksWaited = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, period_, [this] { return stop_; })) {
    lock.unlock();
    const size_t freeNow = freeHeapBytes();
    if (worthReturning(freeNow, freeBefore, freeAfterLast, threshold_, looksWaited)) {
      returnFreeHeapPages();
      freeAfterLast = freeHeapBytes();
      looksWaited = 0;
    } else if (freeNow < freeAfterLast) {
      freeAfterLast = freeNow;  // reused since: what is freed from here on counts again
      looksWaited = 0;
    } else if (freeNow - freeAfterLast >= threshold_) {
      ++looksWaited;  // enough to return, but the burst goes on
    }
    freeBefore = freeNow;
    lock.lock();
  }
}

}  // namespace velto::base
