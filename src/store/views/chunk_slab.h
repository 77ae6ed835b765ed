// Where full chunks of the index's punches live (punch_run.h): blocks of one size, carved
// from slabs of their own. A chunk lives as long as its terminal's history, and the heap
// would place it among the short-lived blocks of the requests that made it, in the heap of
// whichever thread applied the commit; once the requests' blocks are freed, the pages
// they shared with chunks stay resident. Blocks freed here are used again for chunks; the
// slabs go back when no block is in use. Thread-safe.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace velto::store {

class ChunkSlab {
 public:
  static constexpr size_t kBlocksPerSlab = 64;

  explicit ChunkSlab(size_t blockBytes);
  ~ChunkSlab();
  ChunkSlab(const ChunkSlab&) = delete;
  ChunkSlab& operator=(const ChunkSlab&) = delete;

  void* allocate();
  void deallocate(void* block);

  // Bytes the slabs hold, blocks in use and free alike.
  size_t slabBytes() const;
  size_t blocksInUse() const;

 private:
  void freeSlabsLocked();

  const size_t blockBytes_;
  mutable std::mutex mutex_;
  std::vector<void*> slabs_;  // guarded by mutex_
  void* free_ = nullptr;      // guarded by mutex_; each free block holds the next one's address
  size_t inUse_ = 0;          // guarded by mutex_
};

}  // namespace velto::store
