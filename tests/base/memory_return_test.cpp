// Freed heap blocks going back to the system: the decision, and the effect on resident memory.
#include "base/memory_return.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velto::base {
namespace {

TEST(FreedMemoryReturner, ReturnsOnceEnoughWasFreedAndTheBurstIsOver) {
  constexpr size_t kMiB = 1 << 20, kThreshold = 4 * kMiB;
  const struct {
    size_t now, before, afterLast;
    int looksWaited;
    bool expected;
  } kCases[] = {
      {100, 100, 100, 0, false},
      {100 + kThreshold - 1, 100 + kThreshold - 1, 100, 0, false},  // not enough
      {100 + kThreshold, 100 + kThreshold, 100, 0, true},            // enough, settled
      {100 + kThreshold, 100 + kThreshold - kMiB + 1, 100, 0, true},  // moved by under a quarter
      {100 + kThreshold, 100, 100, 0, false},                         // still moving
      {100 + 2 * kThreshold, 100 + 3 * kThreshold, 100, 5, false},    // moving down, going on
      {100 + kThreshold, 100, 100, FreedMemoryReturner::kMostLooksWaited, true},  // waited long
      {50, 50, 100, 0, false},                                        // reused since
      {size_t{1} << 40, size_t{1} << 40, 0, 0, true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FreedMemoryReturner::worthReturning(c.now, c.before, c.afterLast, kThreshold,
                                                  c.looksWaited),
              c.expected)
        << c.now << " before " << c.before << " after last " << c.afterLast;
  }
}

size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * 4096;
}

// Blocks below the size the allocator maps on its own, freed from threads of their own
// while small blocks allocated between them stay: the heaps keep the freed ones resident
// until their pages are returned.
TEST(FreedMemoryReturner, FreedBlocksOfManyThreadsLeaveResidentMemory) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's allocator keeps heaps of its own";
#endif
  constexpr size_t kBlock = 60 * 1024, kBlocks = 256;  // 15 MiB per thread
  std::vector<std::vector<std::unique_ptr<char[]>>> pins(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < pins.size(); ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::unique_ptr<char[]>> blocks;
      for (size_t i = 0; i < kBlocks; ++i) {
        blocks.emplace_back(new char[kBlock]);
        std::fill_n(blocks.back().get(), kBlock, static_cast<char>(i));
        pins[t].emplace_back(new char[1024]);  // long-lived, between the blocks
      }
    });
  }
  for (auto& t : threads) t.join();
  const size_t before = residentBytes();
  returnFreeHeapPages();
  const size_t after = residentBytes();
  const size_t freed = pins.size() * kBlocks * kBlock;
  EXPECT_GE(before - std::min(before, after), freed / 2) << before << " -> " << after;
}

}  // namespace
}  // namespace velto::base
