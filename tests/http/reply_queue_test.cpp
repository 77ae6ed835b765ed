/*
 * Checks that a queue which keeps bytes in memory up to a limit and puts the rest in a file
 * returns them unchanged and in order. Each case appends its pieces, then takes them out through
 * front and consume, once in small steps and once in large ones.
 */
#include "http/reply_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto::http {
namespace {

std::string pattern(size_t size, size_t seed) {
  std::string out(size, '\0');
  // The seed shifts the letters, so pieces of different appends are told apart if their order is
  // lost.
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (seed + i * 7) % 26);
  return out;
}

// Sends everything in writes of at most `most` bytes, as a slow socket takes them.
std::string drain(ReplyQueue& queue, size_t most) {
  std::string out;
  while (!queue.empty()) {
    const std::string_view front = queue.front();
    // An empty front while bytes remain means a failed read; without this exit n would be 0 and
    // the loop would never end.
    if (front.empty()) return out + "<read failed>";
    const size_t n = std::min(most, front.size());
    out.append(front.substr(0, n));
    queue.consume(n);
  }
  return out;
}

TEST(ReplyQueue, GivesBackEveryByteInOrderFromMemoryAndFile) {
  constexpr size_t kMem = ReplyQueue::kMemoryBytes;
  const struct {
    const char* what;
    std::vector<size_t> appends;
  } kCases[] = {
      {"small, in memory", {10, 20}},
      {"exactly the memory part", {kMem}},
      {"one byte more goes to the file", {kMem, 1}},
      {"a long append skips memory", {5 * kMem + 3}},
      {"memory, then file, then more", {100, kMem, 3 * ReplyQueue::kPieceBytes + 17, 5}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    for (size_t most : {size_t{1000}, size_t{1} << 20}) {
      ReplyQueue queue;
      std::string expected;
      for (size_t i = 0; i < c.appends.size(); ++i) {
        const std::string piece = pattern(c.appends[i], i);
        ASSERT_TRUE(queue.append(piece));
        expected += piece;
      }
      EXPECT_EQ(queue.size(), expected.size());
      EXPECT_TRUE(drain(queue, most) == expected);
      EXPECT_TRUE(queue.empty());
      // Reusable once empty.
      ASSERT_TRUE(queue.append("next"));
      EXPECT_EQ(drain(queue, most), "next");
    }
  }
}

}  // namespace
}  // namespace velto::http
