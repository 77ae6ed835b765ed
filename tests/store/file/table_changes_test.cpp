// Comparing two fingerprints of a table: the rowid ranges of the leaves that changed, and
// when reading them again costs less than reading the whole table.
#include "store/file/table_changes.h"

#include <gtest/gtest.h>

#include <limits>

namespace velto::store {
namespace {

constexpr int64_t kEnd = std::numeric_limits<int64_t>::max();

TableFingerprint print(std::vector<LeafPrint> leaves) {
  TableFingerprint p;
  p.leaves = std::move(leaves);
  return p;
}

TEST(TableChanges, RangesCoverEveryChangedLeafOfEitherSide) {
  const struct {
    const char* name;
    std::vector<LeafPrint> before, after;
    std::vector<RowidRange> ranges;
  } kCases[] = {
      {"nothing changed", {{1, 10}, {50, 11}}, {{1, 10}, {50, 11}}, {}},
      {"both empty", {}, {}, {}},
      {"a middle leaf changed: up to the next leaf",
       {{1, 10}, {50, 11}, {90, 12}},
       {{1, 10}, {50, 99}, {90, 12}},
       {{50, 89}}},
      {"the last leaf changed: every larger rowid",
       {{1, 10}, {50, 11}},
       {{1, 10}, {50, 99}},
       {{50, kEnd}}},
      {"a leaf split in two",
       {{1, 10}, {50, 11}, {90, 12}},
       {{1, 10}, {50, 98}, {70, 99}, {90, 12}},
       {{50, 89}}},
      {"a leaf merged away: its range before",
       {{1, 10}, {50, 11}, {90, 12}},
       {{1, 98}, {90, 12}},
       {{1, 89}}},
      {"rows appended in a new leaf, the old last one unchanged",
       {{1, 10}, {50, 11}},
       {{1, 10}, {50, 11}, {90, 12}},
       {{90, kEnd}}},
      {"the first leaf now starts lower", {{5, 10}, {50, 11}}, {{-3, 13}, {50, 11}}, {{-3, 49}}},
      {"two changes apart stay apart",
       {{1, 1}, {10, 2}, {20, 3}, {30, 4}, {40, 5}},
       {{1, 1}, {10, 7}, {20, 3}, {30, 8}, {40, 5}},
       {{10, 19}, {30, 39}}},
      {"neighbouring changes join",
       {{1, 1}, {10, 2}, {20, 3}, {30, 4}},
       {{1, 1}, {10, 7}, {20, 8}, {30, 4}},
       {{10, 29}}},
      {"the same hash at another first rowid is a change",
       {{1, 10}, {50, 11}},
       {{1, 10}, {51, 11}},
       {{50, kEnd}}},
      {"everything went", {{1, 10}, {50, 11}}, {}, {{1, kEnd}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const TableChanges changes = compareFingerprints(print(c.before), print(c.after));
    EXPECT_EQ(changes.ranges, c.ranges);
  }
}

TEST(TableChanges, CostIsTheRangesWhileFewLeavesChanged) {
  TableFingerprint before, after;
  for (int i = 0; i < 1000; ++i) before.leaves.push_back({i * 100 + 1, uint64_t(i)});
  const struct {
    const char* name;
    int changedLeaves;
    ChangeCost cost;
  } kCases[] = {
      {"none", 0, ChangeCost::kNothing},        {"one", 1, ChangeCost::kRanges},
      {"a sixteenth", 62, ChangeCost::kRanges}, {"beyond a sixteenth", 70, ChangeCost::kWhole},
      {"all", 1000, ChangeCost::kWhole},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    after = before;
    for (int i = 0; i < c.changedLeaves; ++i) after.leaves[i * 7 % 1000].hash += 5000;
    EXPECT_EQ(costOf(compareFingerprints(before, after), after), c.cost);
  }
  // A small table may change up to 64 leaves without a whole read.
  TableFingerprint small = print({{1, 1}, {2, 2}}), smallAfter = print({{1, 3}, {2, 4}});
  EXPECT_EQ(costOf(compareFingerprints(small, smallAfter), smallAfter), ChangeCost::kRanges);
  EXPECT_EQ(costOf(compareFingerprints(small, smallAfter), smallAfter, 1), ChangeCost::kWhole);
}

}  // namespace
}  // namespace velto::store
