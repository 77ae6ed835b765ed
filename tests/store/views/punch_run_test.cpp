// One serial's chunked punches against a sorted set of the same punches: inserts anywhere,
// duplicates, removals and range walks, and the memory of a history delivered in order.
#include "store/views/punch_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <tuple>

namespace velto::store {
namespace {

using Key = std::tuple<int64_t, int64_t, uint32_t>;  // unix time, rowid, employee

// Copies: the members are packed, so no reference may bind to them.
Key keyOf(const IndexedPunch& p) { return {int64_t{p.unixTime}, int64_t{p.rowid}, uint32_t{p.employee}}; }

std::vector<Key> contents(const PunchRun& run) {
  std::vector<Key> out;
  run.visitAll([&](const IndexedPunch& p) { out.push_back(keyOf(p)); });
  return out;
}

std::vector<Key> walkFrom(const PunchRun& run, int64_t from, int64_t to) {
  std::vector<Key> out;
  run.visitFrom(IndexedPunch{from, INT64_MIN, 0}, [&](const IndexedPunch& p) {
    if (p.unixTime > to) return false;
    out.push_back(keyOf(p));
    return true;
  });
  return out;
}

std::vector<Key> modelRange(const std::set<Key>& model, int64_t from, int64_t to) {
  std::vector<Key> out;
  for (auto it = model.lower_bound(Key{from, INT64_MIN, 0}); it != model.end(); ++it) {
    if (std::get<0>(*it) > to) break;
    out.push_back(*it);
  }
  return out;
}

TEST(PunchRun, MatchesASortedSetThroughInsertsRemovalsAndWalks) {
  // Few distinct times, so that equal times span chunks; appends, inserts in the middle
  // (which split full chunks) and repeats of punches already held.
  for (const uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    PunchRun run;
    std::set<Key> model;
    int64_t nextRowid = 1;
    for (int round = 0; round < 6; ++round) {
      for (int i = 0; i < 3000; ++i) {
        const int kind = static_cast<int>(rng() % 10);
        IndexedPunch p{};
        if (kind < 4 || model.empty()) {  // a new punch after the last one
          p = {model.empty() ? 0 : std::get<0>(*model.rbegin()) + static_cast<int64_t>(rng() % 2),
               nextRowid++, static_cast<uint32_t>(rng())};
        } else if (kind < 9) {  // a new punch anywhere
          p = {static_cast<int64_t>(rng() % 400), nextRowid++, static_cast<uint32_t>(rng())};
        } else {  // one already held, with another employee hash: still the same punch
          auto it = model.begin();
          std::advance(it, static_cast<long>(rng() % model.size()));
          p = {std::get<0>(*it), std::get<1>(*it), std::get<2>(*it) + 1};
        }
        // The employee takes no part in a punch's place: the first key with its time and
        // rowid is the one held, if any.
        const auto held = model.lower_bound(Key{int64_t{p.unixTime}, int64_t{p.rowid}, 0u});
        const bool fresh = held == model.end() || std::get<0>(*held) != p.unixTime ||
                           std::get<1>(*held) != p.rowid;
        ASSERT_EQ(run.insert(p), fresh);
        if (fresh) model.insert(keyOf(p));
      }
      ASSERT_TRUE(run.wellFormed());
      ASSERT_EQ(run.size(), model.size());
      ASSERT_EQ(contents(run), std::vector<Key>(model.begin(), model.end()));
      for (int w = 0; w < 20; ++w) {
        const int64_t from = static_cast<int64_t>(rng() % 420) - 10;
        const int64_t to = from + static_cast<int64_t>(rng() % 30);
        ASSERT_EQ(walkFrom(run, from, to), modelRange(model, from, to)) << from << ".." << to;
      }
      // Removing a band of rowids empties some chunks wholly and others in part.
      const int64_t low = static_cast<int64_t>(rng() % static_cast<uint64_t>(nextRowid));
      const int64_t high = low + static_cast<int64_t>(rng() % 2000);
      const auto inBand = [&](int64_t rowid) { return rowid >= low && rowid <= high; };
      const size_t removed = run.eraseIf([&](const IndexedPunch& p) { return inBand(p.rowid); });
      const size_t modelRemoved =
          std::erase_if(model, [&](const Key& k) { return inBand(std::get<1>(k)); });
      ASSERT_EQ(removed, modelRemoved);
      ASSERT_TRUE(run.wellFormed());
      ASSERT_EQ(contents(run), std::vector<Key>(model.begin(), model.end()));
    }
  }
}

TEST(PunchRun, AssignAndAppendLayTheirPunchesOutInFullChunks) {
  for (const size_t n : {size_t{0}, size_t{1}, PunchRun::kChunk, PunchRun::kChunk + 1, size_t{10000}}) {
    SCOPED_TRACE(n);
    std::vector<IndexedPunch> sorted;
    for (size_t i = 0; i < n; ++i) sorted.push_back({static_cast<int64_t>(i / 3), static_cast<int64_t>(i), 0});
    PunchRun assigned;
    assigned.assign(std::vector<IndexedPunch>(sorted));
    PunchRun appended;  // in pieces of 700, as the start-up pass hands its blocks over
    for (size_t at = 0; at < n; at += 700) {
      appended.append(std::span(sorted).subspan(at, std::min<size_t>(700, n - at)), n);
    }
    for (const PunchRun* run : {&assigned, &appended}) {
      EXPECT_TRUE(run->wellFormed());
      EXPECT_EQ(run->size(), n);
      const size_t chunks = (n + PunchRun::kChunk - 1) / PunchRun::kChunk;
      EXPECT_EQ(run->memoryBytes(), n * sizeof(IndexedPunch) + chunks * sizeof(std::vector<IndexedPunch>));
    }
  }
}

TEST(PunchRun, AHistoryDeliveredInOrderHoldsLittleSpareRoom) {
  PunchRun run;
  const size_t n = 100000;
  for (size_t i = 0; i < n; ++i) ASSERT_TRUE(run.insert({static_cast<int64_t>(i * 60), static_cast<int64_t>(i), 0}));
  EXPECT_TRUE(run.wellFormed());
  // Full chunks but for the last: no half-empty chunks from splits.
  EXPECT_LE(run.memoryBytes(), n * sizeof(IndexedPunch) * 101 / 100);
}

// Terminals send what they missed after what is stored, but not always strictly after: each
// batch, in time order, mixes punches a little older than the newest stored with newer ones.
// Chunks split where such a punch goes stay mostly full.
TEST(PunchRun, BatchesReachingJustBehindTheNewestPunchKeepChunksFull) {
  PunchRun run;
  std::mt19937 rng(7);
  int64_t rowid = 1, newest = 0;
  for (; rowid <= 20000; ++rowid) ASSERT_TRUE(run.insert({newest += 60, rowid, 0}));
  for (int batch = 0; batch < 200; ++batch) {
    std::vector<IndexedPunch> punches;
    for (int i = 0; i < 500; ++i) {
      punches.push_back({newest - 1800 + static_cast<int64_t>(rng() % 30000), rowid++, 0});
    }
    std::sort(punches.begin(), punches.end(), punchLess);
    for (const IndexedPunch& p : punches) {
      ASSERT_TRUE(run.insert(p));
      newest = std::max(newest, int64_t{p.unixTime});
    }
  }
  EXPECT_TRUE(run.wellFormed());
  // 5.2% spare room (9.5% when every full chunk splits in halves).
  EXPECT_LE(run.memoryBytes(), run.size() * sizeof(IndexedPunch) * 108 / 100);
}

// Full chunks come from the slab, which gives its memory back once no chunk is in use; a
// freed block is used again before the slab grows.
TEST(ChunkSlab, FullChunksComeFromTheSlabAndGoBackWithTheLastOne) {
  ASSERT_EQ(fullChunks().blocksInUse(), 0u);
  {
    PunchRun run;
    for (int64_t i = 0; i < 5000; ++i) ASSERT_TRUE(run.insert({i, i, 1}));
    EXPECT_GE(fullChunks().blocksInUse(), 5000u / PunchRun::kChunk);
    EXPECT_GE(fullChunks().slabBytes(), fullChunks().blocksInUse() * PunchRun::kChunk * 20);
  }
  EXPECT_EQ(fullChunks().blocksInUse(), 0u);
  EXPECT_EQ(fullChunks().slabBytes(), 0u);

  ChunkSlab slab(100);
  void* a = slab.allocate();
  void* b = slab.allocate();
  EXPECT_NE(a, b);
  slab.deallocate(a);
  EXPECT_EQ(slab.allocate(), a);
  EXPECT_EQ(slab.slabBytes(), ChunkSlab::kBlocksPerSlab * 112);  // rounded up to 16 bytes
  slab.deallocate(a);
  slab.deallocate(b);
  EXPECT_EQ(slab.slabBytes(), 0u);
}

}  // namespace
}  // namespace velto::store
