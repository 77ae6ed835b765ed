// The figures in memory: the time order in day buckets, the rowid table in blocks.
#include "punch_figures.h"

#include <algorithm>
#include <numeric>

#include "local_days.h"

namespace velto::web {
namespace {

bool before(const FigurePunch& a, const PunchPosition& b) {
  return a.time < b.time || (a.time == b.time && a.id < b.id);
}
bool before(const PunchPosition& a, const FigurePunch& b) {
  return a.time < b.time || (a.time == b.time && a.id < b.id);
}

// A mask over keys: which of the names a filter lists are known at all.
struct KeyMask {
  bool all = true;
  std::vector<char> keys;
  bool passes(uint32_t key) const { return all || (key < keys.size() && keys[key]); }
};

template <class FindKey>
KeyMask maskOf(const std::vector<std::string>& names, FindKey findKey) {
  KeyMask mask;
  if (names.empty()) return mask;
  mask.all = false;
  for (const auto& name : names) {
    if (auto key = findKey(name)) {
      if (*key >= mask.keys.size()) mask.keys.resize(*key + 1, 0);
      mask.keys[*key] = 1;
    }
  }
  return mask;
}

}  // namespace

PunchFigures::PunchFigures() = default;
PunchFigures::~PunchFigures() = default;

uint32_t PunchFigures::Names::intern(std::string_view name) {
  auto it = keys.find(std::string(name));
  if (it != keys.end()) return it->second;
  const auto key = static_cast<uint32_t>(names.size());
  names.emplace_back(name);
  keys.emplace(names.back(), key);
  return key;
}

std::optional<uint32_t> PunchFigures::Names::find(std::string_view name) const {
  auto it = keys.find(std::string(name));
  if (it == keys.end()) return std::nullopt;
  return it->second;
}

namespace {
int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b < 0); }
}  // namespace

int64_t PunchFigures::bucketKey(int64_t time) { return floorDiv(time, kBucketSeconds); }

int64_t PunchFigures::blockOf(int64_t id) { return floorDiv(id, kBlock); }

int64_t* PunchFigures::slotOf(int64_t id, bool create) {
  const int64_t block = blockOf(id);
  auto it = byRowid_.find(block);
  if (it == byRowid_.end()) {
    if (!create) return nullptr;
    Block fresh(new int64_t[kBlock]);
    std::fill_n(fresh.get(), kBlock, kAbsent);
    it = byRowid_.emplace(block, std::move(fresh)).first;
  }
  return &it->second[static_cast<size_t>(id - block * kBlock)];
}

const int64_t* PunchFigures::slotOf(int64_t id) const {
  return const_cast<PunchFigures*>(this)->slotOf(id, false);
}

PunchFigures::Terminal& PunchFigures::terminal(uint32_t serial) {
  if (serial >= terminals_.size()) terminals_.resize(serial + 1);
  return terminals_[serial];
}

void PunchFigures::add(int64_t id, int64_t time, std::string_view serial,
                       std::string_view employee) {
  int64_t* slot = slotOf(id, true);
  if (*slot != kAbsent) {
    remove(id);
    slot = slotOf(id, true);
  }
  const FigurePunch punch{time, id, serials_.intern(serial), employees_.intern(employee)};
  auto& bucket = bucketOf(time);
  bucket.insert(std::upper_bound(bucket.begin(), bucket.end(), PunchPosition{time, id},
                                 [](const PunchPosition& p, const FigurePunch& f) { return before(p, f); }),
                punch);
  *slot = time;
  Terminal& t = terminal(punch.serial);
  ++t.perDay[localDayOf(time)];
  if (!t.lastPunch || *t.lastPunch < time) t.lastPunch = time;
  ++count_;
}

bool PunchFigures::remove(int64_t id) {
  int64_t* slot = slotOf(id, false);
  if (!slot || *slot == kAbsent) return false;
  const int64_t time = *slot;
  *slot = kAbsent;
  auto day = byBucket_.find(bucketKey(time));
  auto& bucket = day->second;
  auto it = std::lower_bound(bucket.begin(), bucket.end(), PunchPosition{time, id},
                             [](const FigurePunch& f, const PunchPosition& p) { return before(f, p); });
  const uint32_t serial = it->serial;
  bucket.erase(it);
  if (bucket.empty()) byBucket_.erase(day);
  Terminal& t = terminals_[serial];
  auto perDay = t.perDay.find(localDayOf(time));
  if (--perDay->second == 0) t.perDay.erase(perDay);
  if (t.lastPunch == time) t.lastPunch = latestOf(serial);
  --count_;
  return true;
}

std::optional<FigurePunch> PunchFigures::find(int64_t id) const {
  const int64_t* slot = slotOf(id);
  if (!slot || *slot == kAbsent) return std::nullopt;
  const auto& bucket = byBucket_.at(bucketKey(*slot));
  auto it = std::lower_bound(bucket.begin(), bucket.end(), PunchPosition{*slot, id},
                             [](const FigurePunch& f, const PunchPosition& p) { return before(f, p); });
  return *it;
}

std::vector<FigurePunch> PunchFigures::inRowidRange(int64_t first, int64_t last) const {
  std::vector<FigurePunch> out;
  for (int64_t id = first; id <= last;) {
    const int64_t* slot = slotOf(id);
    if (!slot) {
      // A whole block is absent: go on at the next one.
      const int64_t blockLast = blockOf(id) * kBlock + (kBlock - 1);
      if (blockLast >= last) break;
      id = blockLast + 1;
      continue;
    }
    if (*slot != kAbsent) out.push_back(*find(id));
    if (id == last) break;
    ++id;
  }
  return out;
}

std::optional<int64_t> PunchFigures::latestOf(uint32_t serial) const {
  const Terminal& t = terminals_[serial];
  if (t.perDay.empty()) return std::nullopt;
  const int32_t day = t.perDay.rbegin()->first;
  const int64_t start = localDayStart(day), end = localDayStart(day + 1);
  std::optional<int64_t> latest;
  for (auto b = byBucket_.lower_bound(bucketKey(start)); b != byBucket_.end() && b->first <= bucketKey(end - 1); ++b) {
    for (const auto& p : b->second) {
      if (p.serial == serial && p.time >= start && p.time < end) latest = p.time;
    }
  }
  return latest;
}

void PunchFigures::clear() {
  serials_ = {};
  employees_ = {};
  terminals_.clear();
  byBucket_.clear();
  byRowid_.clear();
  count_ = 0;
}

void PunchFigures::setLastSyncs(std::vector<std::pair<std::string, int64_t>> firstRows) {
  for (auto& t : terminals_) t.lastSync.reset();
  for (const auto& [serial, timestamp] : firstRows) {
    Terminal& t = terminal(serials_.intern(serial));
    if (!t.lastSync) t.lastSync = timestamp;
  }
}

size_t PunchFigures::memoryBytes() const {
  size_t bytes = byRowid_.size() * (kBlock * sizeof(int64_t) + 32);
  for (const auto& [day, bucket] : byBucket_) bytes += bucket.capacity() * sizeof(FigurePunch) + 64;
  for (const auto& names : {&serials_, &employees_}) {
    for (const auto& n : names->names) bytes += 2 * (n.capacity() + 32) + 16;
  }
  for (const auto& t : terminals_) bytes += sizeof(Terminal) + t.perDay.size() * 48;
  return bytes;
}

std::vector<TerminalFigures> PunchFigures::terminals(int32_t today) const {
  std::vector<uint32_t> order(terminals_.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return serials_.names[a] < serials_.names[b]; });
  std::vector<TerminalFigures> out;
  out.reserve(order.size());
  for (uint32_t key : order) {
    const Terminal& t = terminals_[key];
    if (!t.lastSync && t.perDay.empty()) continue;
    TerminalFigures f{serials_.names[key], t.lastSync, t.lastPunch, 0, 0};
    for (auto it = t.perDay.lower_bound(today - 6); it != t.perDay.end() && it->first <= today; ++it) {
      f.punches7d += it->second;
      if (it->first == today) f.punchesToday = it->second;
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<int64_t> PunchFigures::hourly(int32_t day) const {
  std::vector<int64_t> hours(24, 0);
  const int64_t start = localDayStart(day), end = localDayStart(day + 1);
  for (auto b = byBucket_.lower_bound(bucketKey(start)); b != byBucket_.end() && b->first <= bucketKey(end - 1); ++b) {
    for (const auto& p : b->second) {
      if (p.time < start || p.time >= end) continue;
      ++hours[std::min<int64_t>((p.time - start) / 3600, 23)];
    }
  }
  return hours;
}

std::vector<FigurePunch> PunchFigures::list(const PunchFilter& filter,
                                            std::optional<PunchPosition> after, size_t limit,
                                            bool& more) const {
  more = false;
  std::vector<FigurePunch> out;
  const KeyMask serials = maskOf(filter.serials, [&](const std::string& n) { return serials_.find(n); });
  const KeyMask employees = maskOf(filter.employees, [&](const std::string& n) { return employees_.find(n); });
  if ((!serials.all && serials.keys.empty()) || (!employees.all && employees.keys.empty())) return out;
  PunchPosition start{INT64_MIN, INT64_MIN};
  if (filter.from) start = {*filter.from, INT64_MIN};
  if (after && (start.time < after->time || (start.time == after->time && start.id <= after->id))) {
    start = *after;
    if (start.id == INT64_MAX) {
      if (start.time == INT64_MAX) return out;
      start = {start.time + 1, INT64_MIN};
    } else {
      ++start.id;  // strictly after the cursor
    }
  }
  for (auto b = byBucket_.lower_bound(bucketKey(start.time)); b != byBucket_.end(); ++b) {
    const auto& bucket = b->second;
    auto it = std::lower_bound(bucket.begin(), bucket.end(), start,
                               [](const FigurePunch& f, const PunchPosition& p) { return before(f, p); });
    for (; it != bucket.end(); ++it) {
      if (filter.to && it->time >= *filter.to) return out;
      if (!serials.passes(it->serial) || !employees.passes(it->employee)) continue;
      if (out.size() == limit) {
        more = true;
        return out;
      }
      out.push_back(*it);
    }
  }
  return out;
}

}  // namespace velto::web
