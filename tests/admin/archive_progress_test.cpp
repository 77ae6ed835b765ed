#include "archive_progress.h"

#include <gtest/gtest.h>
#include <stdio.h>

namespace velto::admin {
namespace {

// The progress written for a run of updates at given clock times, then the finish.
std::string shown(bool terminal, const std::vector<std::pair<double, ArchiveResult>>& updates,
                  double finishedAt) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* err = open_memstream(&buf, &size);
  double now = 0;
  {
    ArchiveProgress progress(err, terminal, false, [&now] { return now; });
    for (const auto& [t, r] : updates) {
      now = t;
      progress.update(r);
    }
    now = finishedAt;
    progress.finish(updates.back().second);
  }
  std::fclose(err);
  std::string text(buf, size);
  free(buf);
  return text;
}

ArchiveResult moved(int64_t n) { return {.planned = 2500000, .moved = n, .transactions = n / 100000}; }

TEST(ArchiveProgress, ALogGetsALineEveryFiveSecondsWithRateAndTimeLeft) {
  const std::string text = shown(
      false, {{10, moved(0)}, {11, moved(100000)}, {14.9, moved(400000)}, {16, moved(1200000)},
              {17, moved(1300000)}, {21, moved(2000000)}, {23, moved(2500000)}},
      23.4);
  EXPECT_EQ(text,
            "velto-admin: archive: 2,500,000 punches to move\n"
            "velto-admin: archive: 1,200,000 of 2,500,000 punches moved (48%), 200,000 a second, "
            "about 7 s left\n"
            "velto-admin: archive: 2,000,000 of 2,500,000 punches moved (80%), 181,818 a second, "
            "about 3 s left\n"
            "velto-admin: archive: moved 2,500,000 punches in 13 s (186,567 a second)\n");
}

TEST(ArchiveProgress, ATerminalGetsOneBarRedrawnAfterEachBatch) {
  const std::string text =
      shown(true, {{0, moved(0)}, {1, moved(100000)}, {500, moved(1250000)}}, 501);
  EXPECT_EQ(text,
            "velto-admin: archive: 2,500,000 punches to move\n"
            "\r[#.............................] 100,000 of 2,500,000 punches moved (4%), 100,000 a "
            "second, about 24 s left\33[K"
            "\r[###############...............] 1,250,000 of 2,500,000 punches moved (50%), 2,500 "
            "a second, about 8 min 20 s left\33[K\n"
            "velto-admin: archive: moved 1,250,000 punches in 8 min 21 s (2,495 a second)\n");
}

TEST(ArchiveProgress, NothingToMoveSaysSoAndQuietSaysNothing) {
  EXPECT_EQ(shown(false, {{0, {}}}, 0),
            "velto-admin: archive: 0 punches to move\n"
            "velto-admin: archive: moved 0 punches in 0 s\n");
  char* buf = nullptr;
  size_t size = 0;
  FILE* err = open_memstream(&buf, &size);
  ArchiveProgress quiet(err, true, true, [] { return 0.0; });
  quiet.update(moved(0));
  quiet.update(moved(100000));
  quiet.finish(moved(100000));
  std::fclose(err);
  EXPECT_EQ(size, 0u);
  free(buf);
}

}  // namespace
}  // namespace velto::admin
