// The background priority reaches the calling thread and the threads it starts, never the
// rest of the process.
#include "base/thread_priority.h"

#include <gtest/gtest.h>

#include <thread>

namespace velto::base {
namespace {

TEST(ThreadPriority, LowersOnlyTheCallingThreadAndWhatItStarts) {
  const int before = threadNice();
  if (before >= kBackgroundNice) GTEST_SKIP() << "the tests already run at nice " << before;
  int lowered = 0, child = 0;
  bool ok = false;
  std::thread background([&] {
    ok = lowerThreadPriority();
    lowered = threadNice();
    std::thread started([&] { child = threadNice(); });
    started.join();
  });
  background.join();
  ASSERT_TRUE(ok);
  EXPECT_EQ(lowered, kBackgroundNice);
  EXPECT_EQ(child, kBackgroundNice);
  EXPECT_EQ(threadNice(), before);
}

}  // namespace
}  // namespace velto::base
