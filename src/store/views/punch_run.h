// One serial's punches in (unix time, rowid) order, kept in chunks of at most kChunk
// punches: a new punch moves at most one chunk's punches to make room, whatever the length
// of the terminal's history. One long vector would copy the whole history whenever it grows,
// and that copy runs while every request that reads the index waits.
//
// Chunks are never empty. A punch added after the last one (the usual case) goes into the
// last chunk, or a new one when that is full, so that a history delivered in time order
// fills its chunks; one added inside a full chunk splits it (punch_run.cpp). Not
// thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "store/views/chunk_slab.h"

namespace velto::store {

#pragma pack(push, 4)
struct IndexedPunch {
  int64_t unixTime;
  int64_t rowid;
  uint32_t employee;
};
#pragma pack(pop)
static_assert(sizeof(IndexedPunch) == 20, "20 bytes per stored punch");

inline bool punchLess(const IndexedPunch& a, const IndexedPunch& b) {
  return a.unixTime != b.unixTime ? a.unixTime < b.unixTime : a.rowid < b.rowid;
}

// Punches per chunk at most: 10 KiB, so a punch added in the middle moves 5 KiB on average.
constexpr size_t kChunkPunches = 512;

// The slab full chunks come from (chunk_slab.h), for the process's life.
ChunkSlab& fullChunks();

// Full chunks from the slab; smaller ones (a short history's first chunk, a build's exact
// last one) from the heap.
template <typename T>
struct ChunkAllocator {
  using value_type = T;
  ChunkAllocator() = default;
  template <typename U>
  ChunkAllocator(const ChunkAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (full(n)) return static_cast<T*>(fullChunks().allocate());
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    if (full(n)) return fullChunks().deallocate(p);
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const ChunkAllocator<U>&) const noexcept {
    return true;
  }

 private:
  static bool full(size_t n) { return std::is_same_v<T, IndexedPunch> && n == kChunkPunches; }
};

class PunchRun {
 public:
  static constexpr size_t kChunk = kChunkPunches;
  using Chunk = std::vector<IndexedPunch, ChunkAllocator<IndexedPunch>>;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Takes `sorted` (ascending by punchLess, no two equal) as the whole content.
  void assign(std::vector<IndexedPunch>&& sorted);
  // Adds `p` in its place; false (and nothing changed) when a punch with the same unix time
  // and rowid is already there.
  bool insert(const IndexedPunch& p);
  // Appends `inOrder`, whose punches ascend and follow every punch held, filling chunks to
  // kChunk; `total`, the size the run will have at the end, keeps the last chunk's capacity
  // exact.
  void append(std::span<const IndexedPunch> inOrder, size_t total);
  // Gives the punches up, as copies of the chunks, leaving the run empty.
  std::vector<std::vector<IndexedPunch>> release();

  // Calls `visit` for each punch from the first one not less than `from` on, in order,
  // until it returns false.
  template <typename Visit>
  void visitFrom(const IndexedPunch& from, Visit&& visit) const {
    size_t c = chunkFor(from);
    if (c == chunks_.size()) return;
    const Chunk& first = chunks_[c];
    size_t i = static_cast<size_t>(lowerBound(first, from) - first.begin());
    for (; c < chunks_.size(); ++c, i = 0) {
      for (const Chunk& chunk = chunks_[c]; i < chunk.size(); ++i) {
        if (!visit(chunk[i])) return;
      }
    }
  }
  template <typename Visit>
  void visitAll(Visit&& visit) const {
    for (const auto& chunk : chunks_) {
      for (const IndexedPunch& p : chunk) visit(p);
    }
  }
  // Removes the punches `remove` holds true for; gives how many.
  template <typename Pred>
  size_t eraseIf(Pred&& remove) {
    size_t removed = 0;
    for (auto& chunk : chunks_) removed += std::erase_if(chunk, remove);
    std::erase_if(chunks_, [](const Chunk& chunk) { return chunk.empty(); });
    size_ -= removed;
    return removed;
  }

  // Bytes held on the heap, by capacity.
  size_t memoryBytes() const;
  // Whether the chunks keep their promises: none empty or beyond kChunk, all in order, the
  // count right (for tests).
  bool wellFormed() const;

 private:
  static Chunk::const_iterator lowerBound(const Chunk& chunk, const IndexedPunch& p);
  // The first chunk whose last punch is not less than `p`; chunks_.size() when none is.
  size_t chunkFor(const IndexedPunch& p) const;

  std::vector<Chunk> chunks_;
  size_t size_ = 0;
};

}  // namespace velto::store
