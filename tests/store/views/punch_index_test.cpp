// The in-memory index of live records on its own: SQLite's order of created_at values, the
// record created last, ranges, duplicate candidates, and what it costs in memory.
#include "store/views/punch_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace velto::store {
namespace {

CreatedValue integer(int64_t v) { return {CreatedValue::Kind::kInteger, v, 0, {}}; }
CreatedValue real(double v) { return {CreatedValue::Kind::kReal, 0, v, {}}; }
CreatedValue text(std::string v) { return {CreatedValue::Kind::kText, 0, 0, std::move(v)}; }
CreatedValue blob(std::string v) { return {CreatedValue::Kind::kBlob, 0, 0, std::move(v)}; }

IndexedRow row(const PunchIndex& index, int64_t rowid, std::string_view serial, int64_t unixTime,
               CreatedValue created = {}, std::string_view employee = "1") {
  IndexedRow r;
  r.rowid = rowid;
  r.serial = index.serialKey(serial);
  r.employee = index.employeeKey(employee);
  r.hasIntegerTime = true;
  r.unixTime = unixTime;
  r.created = std::move(created);
  return r;
}

void applyRows(PunchIndex& index, const std::vector<IndexedRow>& rows) { index.apply(rows); }

TEST(CompareCreated, FollowsSqlitesOrderOfStoredValues) {
  const struct {
    CreatedValue a, b;
    int expected;
  } kCases[] = {
      {{}, integer(-5), -1},
      {integer(5), real(5.0), 0},
      {integer(9007199254740993), real(9007199254740992.0), 1},  // beyond a double's precision
      {real(5.5), integer(6), -1},
      {integer(99999999999), text(""), -1},
      {text("2022-10-26 15:03:05+02:00"), text("2022-10-26 15:03:05.5+02:00"), -1},  // '+' < '.' 
      {text("2022"), text("2022-"), -1},
      {text("\xff"), blob(""), -1},
      {blob("a"), blob("a"), 0},
      {{}, {}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.a.bytes + " vs " + c.b.bytes);
    const int got = compareCreated(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.expected);
    const int back = compareCreated(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.expected);
  }
}

TEST(PunchIndex, RecordCreatedLastTakesTheLargestValueAndTheFirstRowOfATie) {
  PunchIndex index(42);
  int64_t rowid = 0;
  EXPECT_EQ(index.latest(index.serialKey("A"), &rowid), PunchIndex::Latest::kNone);
  index.add(row(index, 5, "A", 100, text("2022-01-02")));
  index.add(row(index, 3, "A", 200, text("2022-01-02")));  // same value, smaller rowid
  index.add(row(index, 4, "A", 300, integer(99)));         // numbers sort before texts
  index.finish();
  ASSERT_EQ(index.latest(index.serialKey("A"), &rowid), PunchIndex::Latest::kRow);
  EXPECT_EQ(rowid, 3);
  // Applied later: an equal value of a later row changes nothing, a larger one wins, and
  // applying a row twice is harmless.
  const IndexedRow later = row(index, 9, "A", 50, text("2022-01-03"));
  applyRows(index, {row(index, 8, "A", 50, text("2022-01-02")), later, later});
  ASSERT_EQ(index.latest(index.serialKey("A"), &rowid), PunchIndex::Latest::kRow);
  EXPECT_EQ(rowid, 9);
  EXPECT_EQ(index.liveRows(index.serialKey("A")), 5u);
  EXPECT_EQ(index.punchCount(), 5u);
  // A value too long to keep leaves the answer to the statement.
  applyRows(index, {row(index, 10, "A", 1, text(std::string(PunchIndex::kMaxCreatedBytes + 1, 'z')))});
  EXPECT_EQ(index.latest(index.serialKey("A"), &rowid), PunchIndex::Latest::kUnknown);
}

TEST(PunchIndex, RangesAreInclusiveAndOrderedByTimeThenRowid) {
  PunchIndex index(7);
  for (int64_t id : {6, 2, 9, 4}) index.add(row(index, id, "A", id % 2 == 0 ? 100 : 90));
  index.add(row(index, 1, "B", 100));
  index.finish();
  applyRows(index, {row(index, 11, "A", 95), row(index, 10, "A", 100)});
  const uint64_t a = index.serialKey("A");
  const struct {
    int64_t from, to;
    std::vector<int64_t> rowids;
  } kCases[] = {
      {INT64_MIN, INT64_MAX, {9, 11, 2, 4, 6, 10}},
      {100, 100, {2, 4, 6, 10}},
      {91, 99, {11}},
      {101, 90, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
    std::vector<int64_t> got;
    EXPECT_TRUE(index.rangeRowids(a, c.from, c.to, got));
    EXPECT_EQ(got, c.rowids);
  }
  // A real unix time sorts between the integers: only the statement orders it right.
  IndexedRow odd = row(index, 12, "A", 0);
  odd.hasIntegerTime = false;
  odd.hasRealTime = true;
  applyRows(index, {odd});
  std::vector<int64_t> got;
  EXPECT_FALSE(index.rangeRowids(a, 0, 1000, got));
  EXPECT_TRUE(index.rangeRowids(index.serialKey("B"), 0, 1000, got));
  EXPECT_EQ(got, std::vector<int64_t>{1});
}

TEST(PunchIndex, DuplicateCandidatesMatchSerialEmployeeAndInstant) {
  PunchIndex index(1);
  index.add(row(index, 1, "A", 100, {}, "7"));
  index.add(row(index, 2, "A", 100, {}, "8"));
  index.add(row(index, 3, "A", 101, {}, "7"));
  index.add(row(index, 4, "a", 100, {}, "7"));
  index.finish();
  std::vector<int64_t> got;
  index.duplicateCandidates(index.serialKey("A"), index.employeeKey("7"), 100, got);
  EXPECT_EQ(got, std::vector<int64_t>{1});
  got.clear();
  index.duplicateCandidates(index.serialKey("A"), index.employeeKey("07"), 100, got);
  EXPECT_EQ(got, std::vector<int64_t>{});
}

TEST(PunchIndex, HalvesJoinedAnswerAsOneIndexOfAllRows) {
  // Rows of a build's two halves (lower and upper rowids): serials in one half or both, in
  // time order or not, ties on time, and enough rows to fill several blocks.
  std::vector<IndexedRow> rows;
  const PunchIndex keys(11);
  int64_t rowid = 0;
  for (int i = 0; i < 9000; ++i) {
    const int64_t time = i % 3 == 0 ? 5000 - i / 2 : 100 + i / 4;  // "A" goes back in time
    rows.push_back(row(keys, ++rowid, i % 3 == 0 ? "A" : i % 3 == 1 ? "B" : "C", time,
                       text("2024-01-01 " + std::to_string(i % 7))));
  }
  rows.push_back(row(keys, ++rowid, "D", 1));  // only in the upper half
  PunchIndex whole(11), lower(11), upper(11);
  for (const IndexedRow& r : rows) {
    whole.add(r);
    (r.rowid <= 4500 ? lower : upper).add(r);
  }
  whole.finish();
  lower.merge(std::move(upper));
  lower.finish(2);
  EXPECT_EQ(lower.punchCount(), whole.punchCount());
  for (std::string_view serial : {"A", "B", "C", "D", "E"}) {
    SCOPED_TRACE(serial);
    const uint64_t key = whole.serialKey(serial);
    // The reference order: (time, rowid) over the serial's rows.
    std::vector<std::pair<int64_t, int64_t>> ordered;
    for (const IndexedRow& r : rows) {
      if (r.serial == key) ordered.emplace_back(r.unixTime, r.rowid);
    }
    std::sort(ordered.begin(), ordered.end());
    std::vector<int64_t> expected, fromWhole, got;
    for (const auto& [time, id] : ordered) expected.push_back(id);
    EXPECT_TRUE(whole.rangeRowids(key, INT64_MIN, INT64_MAX, fromWhole));
    EXPECT_TRUE(lower.rangeRowids(key, INT64_MIN, INT64_MAX, got));
    EXPECT_EQ(fromWhole, expected);
    EXPECT_EQ(got, expected);
    int64_t a = 0, b = 0;
    EXPECT_EQ(lower.latest(key, &a), whole.latest(key, &b));
    EXPECT_EQ(a, b);
    EXPECT_EQ(lower.liveRows(key), whole.liveRows(key));
  }
  EXPECT_LE(lower.memoryBytes(), 24u * lower.punchCount());
}

TEST(PunchIndex, StaysWithin24BytesPerPunchWhileGrowing) {
  PunchIndex index(3);
  index.finish();
  // One terminal's punches arriving one by one: the worst case for spare capacity.
  for (int64_t i = 1; i <= 300000; ++i) {
    applyRows(index, {row(index, i, "A", i)});
    if (i % 50000 == 0) {
      SCOPED_TRACE(i);
      EXPECT_LE(index.memoryBytes(), 24u * static_cast<size_t>(i));
    }
  }
}

TEST(PunchIndex, CostPerSerialIsBoundedWhateverTheTexts) {
  PunchIndex index(5);
  const std::string longEmployee(10000, 'e');
  for (int64_t i = 1; i <= 10000; ++i) {
    index.add(row(index, i, "serial-" + std::to_string(i) + std::string(1000, 's'), i,
                  text("2022-10-26 15:03:05.123456789+02:00"), longEmployee));
  }
  index.finish();
  // One punch per serial number is the worst case; it stays a constant, whatever the
  // lengths of serial and employee numbers (216 bytes today, of which the run's list of
  // chunks takes 24 and its count 8).
  EXPECT_LE(index.memoryBytes() / 10000, 224u);
}

// Batches are stored in the order of their duplicate check, so their rowids do not follow
// time; applied, a terminal's new punches still fill its chunks as appends do.
TEST(PunchIndex, BatchesOutOfTimeOrderFillTheChunks) {
  PunchIndex index(3);
  index.finish();
  std::mt19937 rng(11);
  int64_t rowid = 1;
  for (int batch = 0; batch < 100; ++batch) {
    std::vector<IndexedRow> rows;
    for (int i = 0; i < 1000; ++i) {
      rows.push_back(row(index, rowid++, i % 2 ? "A" : "B", batch * 100000 + static_cast<int64_t>(rng() % 100000)));
    }
    applyRows(index, rows);
  }
  EXPECT_EQ(index.punchCount(), 100000u);
  EXPECT_LE(index.memoryBytes(), 100000u * 21);
}

// Taking rowid ranges out gives the same index on one thread or several: every punch in a
// range goes, every other stays, and the serials whose record created last went are told.
TEST(PunchIndex, RemovingRangesOnSeveralThreadsRemovesWhatOneThreadRemoves) {
  const std::vector<RowidRange> ranges = {{5, 9}, {100, 100}, {2990, 3100}};
  std::vector<std::vector<int64_t>> kept;
  std::vector<std::vector<uint64_t>> lost;
  for (const unsigned threads : {1u, 4u, 64u}) {
    PunchIndex index(5);
    std::vector<IndexedRow> rows;
    std::mt19937 rng(3);
    for (int64_t id = 1; id <= 3000; ++id) {
      rows.push_back(row(index, id, "SN" + std::to_string(rng() % 7), rng() % 500, integer(id)));
    }
    applyRows(index, rows);
    std::vector<uint64_t> latestLost;
    index.removeRanges(ranges, latestLost, threads);
    std::vector<int64_t> all;
    for (int t = 0; t < 7; ++t) index.rowidsOf(index.serialKey("SN" + std::to_string(t)), all);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(index.punchCount(), all.size());
    std::sort(latestLost.begin(), latestLost.end());
    kept.push_back(all);
    lost.push_back(latestLost);
  }
  std::vector<int64_t> expected;
  for (int64_t id = 1; id <= 3000; ++id) {
    if ((id < 5 || id > 9) && id != 100 && id < 2990) expected.push_back(id);
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i], expected);
    EXPECT_EQ(lost[i], lost[0]);
  }
  EXPECT_FALSE(lost[0].empty());  // the newest rows of every serial lie in the last range
}

}  // namespace
}  // namespace velto::store
