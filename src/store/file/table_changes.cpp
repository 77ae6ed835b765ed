// Comparing two fingerprints of a table.
#include "store/file/table_changes.h"

#include <algorithm>
#include <limits>

namespace velto::store {
namespace {

constexpr int64_t kMaxRowid = std::numeric_limits<int64_t>::max();

RowidRange rangeOf(const std::vector<LeafPrint>& leaves, size_t i) {
  const int64_t last = i + 1 < leaves.size() ? leaves[i + 1].firstRowid - 1 : kMaxRowid;
  return {leaves[i].firstRowid, last};
}

}  // namespace

TableChanges compareFingerprints(const TableFingerprint& before, const TableFingerprint& after) {
  TableChanges out;
  std::vector<RowidRange> ranges;
  const auto& a = before.leaves;
  const auto& b = after.leaves;
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a[i].firstRowid < b[j].firstRowid)) {
      ranges.push_back(rangeOf(a, i++));
      ++out.leavesBefore;
    } else if (i == a.size() || b[j].firstRowid < a[i].firstRowid) {
      ranges.push_back(rangeOf(b, j++));
      ++out.leavesAfter;
    } else {
      if (a[i].hash != b[j].hash) {
        ranges.push_back(rangeOf(a, i));
        ranges.push_back(rangeOf(b, j));
        ++out.leavesBefore;
        ++out.leavesAfter;
      }
      ++i;
      ++j;
    }
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const RowidRange& x, const RowidRange& y) { return x.first < y.first; });
  for (const RowidRange& r : ranges) {
    if (!out.ranges.empty() &&
        (out.ranges.back().last == kMaxRowid || r.first <= out.ranges.back().last + 1)) {
      out.ranges.back().last = std::max(out.ranges.back().last, r.last);
    } else {
      out.ranges.push_back(r);
    }
  }
  return out;
}

ChangeCost costOf(const TableChanges& changes, const TableFingerprint& after, uint64_t maxLeaves) {
  if (changes.ranges.empty()) return ChangeCost::kNothing;
  if (maxLeaves == 0) maxLeaves = std::max<uint64_t>(after.leaves.size() / 16, 64);
  const uint64_t changed = std::max(changes.leavesBefore, changes.leavesAfter);
  return changed <= maxLeaves ? ChangeCost::kRanges : ChangeCost::kWhole;
}

FileChanges compareFiles(const FileFingerprint& before, const FileFingerprint& after,
                         uint64_t maxLeaves) {
  FileChanges out;
  if (before.schemaCookie != after.schemaCookie || before.pageSize != after.pageSize ||
      before.usableSize != after.usableSize) {
    out.recordsCost = out.lastSyncsCost = ChangeCost::kWhole;
    return out;
  }
  out.records = compareFingerprints(before.records, after.records);
  out.recordsCost = costOf(out.records, after.records, maxLeaves);
  if (before.lastSyncs && after.lastSyncs) {
    out.lastSyncs = compareFingerprints(*before.lastSyncs, *after.lastSyncs);
    out.lastSyncsCost = costOf(out.lastSyncs, *after.lastSyncs, maxLeaves);
  } else if (before.lastSyncs.has_value() != after.lastSyncs.has_value()) {
    out.lastSyncsCost = ChangeCost::kWhole;
  }
  return out;
}

}  // namespace velto::store
