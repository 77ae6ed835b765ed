// The in-memory index of live records: hashing, ordering and growth.
#include "store/views/punch_index.h"

#include <algorithm>
#include <cstring>

#include "base/helper_pool.h"
#include "store/file/hash_mix.h"

namespace velto::store {
namespace {

uint64_t hashBytes(uint64_t seed, std::string_view text) {
  uint64_t h = mix(seed ^ (text.size() * 0x9e3779b97f4a7c15ULL));
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t k;
    std::memcpy(&k, text.data() + i, 8);
    h = mix(h ^ k) + 0x9e3779b97f4a7c15ULL;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, text.data() + i, text.size() - i);
  return mix(h ^ tail ^ (static_cast<uint64_t>(text.size() - i) << 56));
}

// Calls `work(item, share)` for every item, in `threads` shares (run on the helper pool's
// threads and the caller's) that take the items in turns, so that each gets about as many as
// the others.
template <typename T, typename Work>
void inTurns(std::vector<T*>& items, unsigned threads, Work&& work) {
  const size_t step = std::max(1u, threads);
  const auto shares = static_cast<unsigned>(std::min(step, std::max<size_t>(items.size(), 1)));
  base::HelperPool::shared().run(shares, [&](unsigned first) {
    for (size_t i = first; i < items.size(); i += step) work(*items[i], first);
  });
}

int compareBytes(const std::string& a, const std::string& b) {
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

int rank(CreatedValue::Kind k) {
  switch (k) {
    case CreatedValue::Kind::kNull:
      return 0;
    case CreatedValue::Kind::kInteger:
    case CreatedValue::Kind::kReal:
      return 1;
    case CreatedValue::Kind::kText:
      return 2;
    case CreatedValue::Kind::kBlob:
      return 3;
  }
  return 0;
}

long double numberOf(const CreatedValue& v) {
  // long double holds every int64 exactly, so mixed comparisons are exact.
  return v.kind == CreatedValue::Kind::kInteger ? static_cast<long double>(v.integer)
                                                : static_cast<long double>(v.real);
}

}  // namespace

int compareCreated(const CreatedValue& a, const CreatedValue& b) {
  const int ra = rank(a.kind), rb = rank(b.kind);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 1: {
      if (a.kind == CreatedValue::Kind::kInteger && b.kind == CreatedValue::Kind::kInteger) {
        return a.integer < b.integer ? -1 : a.integer > b.integer ? 1 : 0;
      }
      const long double x = numberOf(a), y = numberOf(b);
      return x < y ? -1 : x > y ? 1 : 0;
    }
    case 2:
    case 3:
      return compareBytes(a.bytes, b.bytes);
    default:
      return 0;
  }
}

uint64_t PunchIndex::serialKey(std::string_view serialNumber) const {
  return hashBytes(seed_, serialNumber) & keyMask_;
}

uint32_t PunchIndex::employeeKey(std::string_view employeeNumber) const {
  return static_cast<uint32_t>(hashBytes(seed_ ^ 0x5bd1e9955bd1e995ULL, employeeNumber) >> 32) &
         static_cast<uint32_t>(keyMask_);
}

void PunchIndex::noteLatest(Serial& s, const IndexedRow& row) {
  if (s.latestUnknown) return;
  if (s.hasLatest) {
    const int c = compareCreated(row.created, s.latestCreated);
    // Equal values: the smaller rowid comes first in the statement's order.
    if (c < 0 || (c == 0 && row.rowid >= s.latestRowid)) return;
  }
  s.hasLatest = true;
  s.latestRowid = row.rowid;
  if (row.created.bytes.size() > kMaxCreatedBytes) {
    s.latestUnknown = true;
    s.latestCreated = CreatedValue{};
    return;
  }
  s.latestCreated = row.created;
}

void PunchIndex::add(const IndexedRow& row) {
  Serial& s = serials_[row.serial];
  ++s.liveRows;
  noteLatest(s, row);
  if (row.hasRealTime) s.hasRealTime = true;
  if (!row.hasIntegerTime) return;
  // Blocks start small (many serials of a few rows each) and double up to a fixed size, so
  // the spare room stays within one block per serial.
  Blocks& blocks = pendingOf(s);
  if (blocks.empty() || blocks.back().size() == blocks.back().capacity()) {
    const size_t last = blocks.empty() ? 0 : blocks.back().capacity();
    blocks.emplace_back().reserve(std::clamp<size_t>(2 * last, 8, kBlockPunches));
  }
  blocks.back().push_back(IndexedPunch{row.unixTime, row.rowid, row.employee});
  ++punches_;
}

PunchIndex::Blocks& PunchIndex::pendingOf(Serial& s) {
  if (s.pending == 0) {
    pending_.emplace_back();
    s.pending = static_cast<uint32_t>(pending_.size());
  }
  return pending_[s.pending - 1];
}

void PunchIndex::finishSerial(Serial& s, Blocks& blocks) {
  if (blocks.empty()) return;
  // Punches already in the run come first (an index finished before, merged into).
  Blocks held = s.punches.release();
  blocks.insert(blocks.begin(), std::make_move_iterator(held.begin()),
                std::make_move_iterator(held.end()));
  size_t total = 0;
  bool sorted = true;
  const IndexedPunch* last = nullptr;
  for (const auto& block : blocks) {
    if (block.empty()) continue;
    total += block.size();
    if ((last != nullptr && punchLess(block.front(), *last)) ||
        !std::is_sorted(block.begin(), block.end(), punchLess)) {
      sorted = false;
    }
    last = &block.back();
  }
  // A terminal's punches mostly arrive in time order: then they are only copied into their
  // chunks, each block freed as it is copied, so the peak stays low.
  if (sorted) {
    for (auto& block : blocks) {
      s.punches.append(block, total);
      std::vector<IndexedPunch>().swap(block);
    }
  } else {
    std::vector<IndexedPunch> all;
    all.reserve(total);
    for (auto& block : blocks) {
      all.insert(all.end(), block.begin(), block.end());
      std::vector<IndexedPunch>().swap(block);
    }
    std::sort(all.begin(), all.end(), punchLess);
    s.punches.assign(std::move(all));
  }
  Blocks().swap(blocks);
}

void PunchIndex::finish(unsigned threads) {
  std::vector<Serial*> serials;
  serials.reserve(serials_.size());
  for (auto& [key, s] : serials_) {
    if (s.pending != 0) serials.push_back(&s);
  }
  inTurns(serials, threads, [&](Serial& s, size_t) { finishSerial(s, pending_[s.pending - 1]); });
  for (Serial* s : serials) s->pending = 0;
  std::vector<Blocks>().swap(pending_);
}

void PunchIndex::merge(PunchIndex&& other) {
  for (auto& [key, theirs] : other.serials_) {
    auto [it, fresh] = serials_.try_emplace(key);
    Serial& ours = it->second;
    const uint32_t theirPending = theirs.pending;
    if (fresh) {
      ours = std::move(theirs);
      ours.pending = 0;
    } else {
      if (!theirs.punches.empty()) {  // finished before: taken in as a pending block
        Blocks& blocks = pendingOf(ours);
        for (auto& chunk : theirs.punches.release()) blocks.push_back(std::move(chunk));
      }
      ours.liveRows += theirs.liveRows;
      ours.hasRealTime = ours.hasRealTime || theirs.hasRealTime;
      if (theirs.latestUnknown) {
        ours.latestUnknown = true;
      } else if (theirs.hasLatest) {
        IndexedRow latest;
        latest.rowid = theirs.latestRowid;
        latest.created = std::move(theirs.latestCreated);
        noteLatest(ours, latest);
      }
    }
    // Their pending blocks go after ours: both stay in the order they were taken.
    if (theirPending != 0) {
      Blocks& blocks = pendingOf(ours);
      for (auto& block : other.pending_[theirPending - 1]) blocks.push_back(std::move(block));
    }
  }
  punches_ += other.punches_;
  other.serials_.clear();
  other.pending_.clear();
  other.punches_ = 0;
}

void PunchIndex::apply(std::span<const IndexedRow> rows) {
  // Each terminal's rows in time order: those after its last punch, the usual case, then go
  // in as appends and fill its chunks (a batch is stored in the order of its duplicate
  // check, not of time).
  std::vector<const IndexedRow*> ordered;
  ordered.reserve(rows.size());
  for (const IndexedRow& row : rows) ordered.push_back(&row);
  std::sort(ordered.begin(), ordered.end(), [](const IndexedRow* a, const IndexedRow* b) {
    return a->serial != b->serial     ? a->serial < b->serial
           : a->unixTime != b->unixTime ? a->unixTime < b->unixTime
                                        : a->rowid < b->rowid;
  });
  for (const IndexedRow* next : ordered) {
    const IndexedRow& row = *next;
    Serial& s = serials_[row.serial];
    const IndexedPunch p{row.unixTime, row.rowid, row.employee};
    if (row.hasIntegerTime) {
      if (!s.punches.insert(p)) continue;
      ++punches_;
    } else if (s.hasLatest && s.latestRowid == row.rowid) {
      continue;  // already applied (rows without an integer time only count once)
    }
    ++s.liveRows;
    noteLatest(s, row);
    if (row.hasRealTime) s.hasRealTime = true;
  }
}

void PunchIndex::duplicateCandidates(uint64_t serial, uint32_t employee, int64_t unixTime,
                                     std::vector<int64_t>& out) const {
  auto it = serials_.find(serial);
  if (it == serials_.end()) return;
  it->second.punches.visitFrom(IndexedPunch{unixTime, INT64_MIN, 0}, [&](const IndexedPunch& p) {
    if (p.unixTime != unixTime) return false;
    if (p.employee == employee) out.push_back(int64_t{p.rowid});  // a copy: the member is packed
    return true;
  });
}

bool PunchIndex::rangeRowids(uint64_t serial, int64_t from, int64_t to,
                             std::vector<int64_t>& out) const {
  auto it = serials_.find(serial);
  if (it == serials_.end()) return true;
  if (it->second.hasRealTime) return false;
  if (from > to) return true;
  it->second.punches.visitFrom(IndexedPunch{from, INT64_MIN, 0}, [&](const IndexedPunch& p) {
    if (p.unixTime > to) return false;
    out.push_back(int64_t{p.rowid});  // a copy: the member is packed
    return true;
  });
  return true;
}

PunchIndex::Latest PunchIndex::latest(uint64_t serial, int64_t* rowid) const {
  auto it = serials_.find(serial);
  if (it == serials_.end() || !it->second.hasLatest) return Latest::kNone;
  if (it->second.latestUnknown) return Latest::kUnknown;
  *rowid = it->second.latestRowid;
  return Latest::kRow;
}

uint64_t PunchIndex::liveRows(uint64_t serial) const {
  auto it = serials_.find(serial);
  return it == serials_.end() ? 0 : it->second.liveRows;
}

size_t PunchIndex::memoryBytes() const {
  // A node of the hash table holds its next pointer, the key and the value.
  size_t bytes = serials_.bucket_count() * sizeof(void*);
  for (const Blocks& blocks : pending_) {
    bytes += sizeof(Blocks) + blocks.capacity() * sizeof(blocks[0]);
    for (const auto& block : blocks) bytes += block.capacity() * sizeof(IndexedPunch);
  }
  for (const auto& [key, s] : serials_) {
    bytes += sizeof(void*) + sizeof(key) + sizeof(Serial);
    bytes += s.punches.memoryBytes();
    if (s.latestCreated.bytes.capacity() > 15) bytes += s.latestCreated.bytes.capacity() + 1;
  }
  return bytes;
}

bool PunchIndex::everyRowIsAPunch() const {
  for (const auto& [key, s] : serials_) {
    if (s.liveRows != s.punches.size() || s.pending != 0) return false;
  }
  return true;
}

void PunchIndex::removeRanges(std::span<const RowidRange> ranges,
                              std::vector<uint64_t>& latestLost, unsigned threads) {
  if (ranges.empty()) return;
  const auto inRanges = [&](int64_t rowid) {
    // The last range starting at or before `rowid`.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), rowid,
                               [](int64_t r, const RowidRange& range) { return r < range.first; });
    return it != ranges.begin() && rowid <= std::prev(it)->last;
  };
  const int64_t lowest = ranges.front().first, highest = ranges.back().last;
  std::vector<Serial*> serials;
  serials.reserve(serials_.size());
  for (auto& [key, s] : serials_) {
    serials.push_back(&s);
    if (s.hasLatest && inRanges(s.latestRowid)) latestLost.push_back(key);
  }
  // Each thread writes only its serials and its count.
  std::vector<size_t> removed(std::max(1u, threads), 0);
  inTurns(serials, threads, [&](Serial& s, size_t thread) {
    const size_t n = s.punches.eraseIf([&](const IndexedPunch& p) {
      const int64_t rowid = p.rowid;  // a copy: the member is packed
      return rowid >= lowest && rowid <= highest && inRanges(rowid);
    });
    s.liveRows -= n;
    removed[thread] += n;
  });
  for (size_t n : removed) punches_ -= n;
}

void PunchIndex::rowidsOf(uint64_t serial, std::vector<int64_t>& out) const {
  auto it = serials_.find(serial);
  if (it == serials_.end()) return;
  it->second.punches.visitAll([&](const IndexedPunch& p) { out.push_back(int64_t{p.rowid}); });
}

const CreatedValue* PunchIndex::latestCreated(uint64_t serial) const {
  auto it = serials_.find(serial);
  if (it == serials_.end() || !it->second.hasLatest || it->second.latestUnknown) return nullptr;
  return &it->second.latestCreated;
}

void PunchIndex::forgetLatest(uint64_t serial) {
  auto it = serials_.find(serial);
  if (it == serials_.end()) return;
  it->second.hasLatest = false;
  it->second.latestUnknown = false;
  it->second.latestCreated = CreatedValue{};
}

void PunchIndex::noteCreated(uint64_t serial, int64_t rowid, const CreatedValue& created) {
  auto it = serials_.find(serial);
  if (it == serials_.end()) return;
  IndexedRow row;
  row.rowid = rowid;
  row.created = created;
  noteLatest(it->second, row);
}

}  // namespace velto::store
