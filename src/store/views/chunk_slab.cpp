// A free list over slabs of equal blocks.
#include "store/views/chunk_slab.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace velto::store {

ChunkSlab::ChunkSlab(size_t blockBytes)
    : blockBytes_((std::max(blockBytes, sizeof(void*)) + alignof(std::max_align_t) - 1) &
                  ~(alignof(std::max_align_t) - 1)) {}

ChunkSlab::~ChunkSlab() {
  std::lock_guard<std::mutex> lock(mutex_);
  freeSlabsLocked();
}

void* ChunkSlab::allocate() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (free_ == nullptr) {
    // A slab is far above the allocator's threshold for a mapping of its own.
    auto* slab = static_cast<unsigned char*>(::operator new(blockBytes_ * kBlocksPerSlab));
    slabs_.push_back(slab);
    for (size_t i = kBlocksPerSlab; i-- > 0;) {
      unsigned char* block = slab + i * blockBytes_;
      std::memcpy(block, &free_, sizeof free_);
      free_ = block;
    }
  }
  void* block = free_;
  std::memcpy(&free_, block, sizeof free_);
  ++inUse_;
  return block;
}

void ChunkSlab::deallocate(void* block) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::memcpy(block, &free_, sizeof free_);
  free_ = block;
  if (--inUse_ == 0) freeSlabsLocked();  // an index dropped whole: the memory goes back
}

void ChunkSlab::freeSlabsLocked() {
  for (void* slab : slabs_) ::operator delete(slab);
  slabs_.clear();
  free_ = nullptr;
}

size_t ChunkSlab::slabBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return slabs_.size() * blockBytes_ * kBlocksPerSlab;
}

size_t ChunkSlab::blocksInUse() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inUse_;
}

}  // namespace velto::store
