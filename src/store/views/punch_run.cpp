// Chunked storage of one serial's punches: where a punch goes and how chunks grow and split.
#include "store/views/punch_run.h"

#include <algorithm>

namespace velto::store {

ChunkSlab& fullChunks() {
  // Never destroyed: chunks of indexes held by static objects may be freed after it would be.
  static ChunkSlab* const slab = new ChunkSlab(kChunkPunches * sizeof(IndexedPunch));
  return *slab;
}

namespace {

// Room for one more punch. The first chunk grows by an eighth, so that a terminal of a few
// punches holds little spare room; chunks after it are the size of the ones before.
void growForOne(PunchRun::Chunk& chunk, bool first) {
  if (chunk.size() < chunk.capacity()) return;
  const size_t cap = chunk.capacity();
  const size_t want = first ? std::max(cap + cap / 8, cap + 4) : PunchRun::kChunk;
  chunk.reserve(std::min(want, PunchRun::kChunk));
}

}  // namespace

PunchRun::Chunk::const_iterator PunchRun::lowerBound(const Chunk& chunk, const IndexedPunch& p) {
  return std::lower_bound(chunk.begin(), chunk.end(), p, punchLess);
}

size_t PunchRun::chunkFor(const IndexedPunch& p) const {
  const auto it = std::partition_point(chunks_.begin(), chunks_.end(),
                                       [&](const Chunk& c) { return punchLess(c.back(), p); });
  return static_cast<size_t>(it - chunks_.begin());
}

void PunchRun::assign(std::vector<IndexedPunch>&& sorted) {
  chunks_.clear();
  size_ = 0;
  if (sorted.empty()) return;
  if (sorted.size() <= kChunk) {
    size_ = sorted.size();
    chunks_.emplace_back(sorted.begin(), sorted.end());
    std::vector<IndexedPunch>().swap(sorted);
    return;
  }
  append(sorted, sorted.size());
  std::vector<IndexedPunch>().swap(sorted);
}

void PunchRun::append(std::span<const IndexedPunch> inOrder, size_t total) {
  if (const size_t chunks = (total + kChunk - 1) / kChunk; chunks_.capacity() < chunks) {
    chunks_.reserve(chunks);
  }
  while (!inOrder.empty()) {
    if (chunks_.empty() || chunks_.back().size() == kChunk) chunks_.emplace_back();
    Chunk& last = chunks_.back();
    const size_t n = std::min(inOrder.size(), kChunk - last.size());
    if (last.capacity() < last.size() + n) {
      // What this chunk will hold in the end, if `total` is right.
      const size_t before = size_ - last.size();
      const size_t final = total > before ? total - before : 0;
      last.reserve(std::min(kChunk, std::max(last.size() + n, final)));
    }
    last.insert(last.end(), inOrder.begin(), inOrder.begin() + static_cast<std::ptrdiff_t>(n));
    inOrder = inOrder.subspan(n);
    size_ += n;
  }
}

bool PunchRun::insert(const IndexedPunch& p) {
  size_t c = chunkFor(p);
  if (c == chunks_.size()) {  // after every punch
    if (chunks_.empty() || chunks_.back().size() >= kChunk) chunks_.emplace_back();
    growForOne(chunks_.back(), chunks_.size() == 1);
    chunks_.back().push_back(p);
    ++size_;
    return true;
  }
  size_t pos = static_cast<size_t>(lowerBound(chunks_[c], p) - chunks_[c].begin());
  const IndexedPunch& at = chunks_[c][pos];  // exists: the chunk's last punch is not less
  if (at.unixTime == p.unixTime && at.rowid == p.rowid) return false;
  if (chunks_[c].size() >= kChunk) {
    // A punch in the chunk's upper half splits it where it goes: the lower part stays at
    // least half full and takes the punch, and punches that come after it, the usual case
    // near the end of a history, fill the new chunk. Lower down it splits in halves.
    Chunk& full = chunks_[c];
    const size_t at = pos >= kChunk / 2 ? pos : kChunk / 2;
    Chunk upper;
    upper.reserve(kChunk);
    upper.assign(full.begin() + static_cast<std::ptrdiff_t>(at), full.end());
    full.erase(full.begin() + static_cast<std::ptrdiff_t>(at), full.end());
    chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(c) + 1, std::move(upper));
    if (pos > at) {
      ++c;
      pos -= at;
    }
  }
  Chunk& chunk = chunks_[c];
  growForOne(chunk, chunks_.size() == 1);
  chunk.insert(chunk.begin() + static_cast<std::ptrdiff_t>(pos), p);
  ++size_;
  return true;
}

std::vector<std::vector<IndexedPunch>> PunchRun::release() {
  std::vector<std::vector<IndexedPunch>> out;
  out.reserve(chunks_.size());
  for (Chunk& chunk : chunks_) {
    out.emplace_back(chunk.begin(), chunk.end());
    Chunk().swap(chunk);
  }
  chunks_.clear();
  size_ = 0;
  return out;
}

size_t PunchRun::memoryBytes() const {
  size_t bytes = chunks_.capacity() * sizeof(Chunk);
  for (const Chunk& chunk : chunks_) bytes += chunk.capacity() * sizeof(IndexedPunch);
  return bytes;
}

bool PunchRun::wellFormed() const {
  size_t count = 0;
  const IndexedPunch* last = nullptr;
  for (const Chunk& chunk : chunks_) {
    if (chunk.empty() || chunk.size() > kChunk) return false;
    for (const IndexedPunch& p : chunk) {
      if (last != nullptr && !punchLess(*last, p)) return false;
      last = &p;
    }
    count += chunk.size();
  }
  return count == size_;
}

}  // namespace velto::store
