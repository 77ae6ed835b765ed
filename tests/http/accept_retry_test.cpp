/*
 * Checks the pause between failed accepts, how it is written as text, and which errors are worth
 * another try.
 */
#include "http/accept_retry.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace velto::http {
namespace {

using std::chrono::milliseconds;

TEST(AcceptRetry, PauseDoublesFromFiveMillisecondsUpToOneSecond) {
  const char* kExpected[] = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                             "160ms", "320ms", "640ms", "1s",   "1s"};
  // Zero stands for no earlier failure. Each result is fed back in: 640 ms would double to 1280 ms
  // but is held at one second.
  milliseconds delay{0};
  for (const char* expected : kExpected) {
    delay = nextAcceptDelay(delay);
    EXPECT_EQ(formatDelay(delay), expected);
  }
  EXPECT_EQ(formatDelay(milliseconds(1500)), "1.5s");
  EXPECT_EQ(formatDelay(milliseconds(2050)), "2.05s");
}

TEST(AcceptRetry, OnlyPassingFailuresAreRetried) {
  for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED}) {
    EXPECT_TRUE(isTemporaryAcceptError({e, boost::system::system_category()})) << e;
  }
  for (int e : {EBADF, EINVAL, ENOTSOCK, EOPNOTSUPP}) {
    EXPECT_FALSE(isTemporaryAcceptError({e, boost::system::system_category()})) << e;
  }
}

}  // namespace
}  // namespace velto::http
