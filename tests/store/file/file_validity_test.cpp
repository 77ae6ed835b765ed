// The validity protocol from a table of steps (a build counting from a counter, velto's
// writes begun and ended, other programs' commits) with the verdict a reader gets, and a
// reader that meets an apply in flight waiting for it.
#include "store/file/file_validity.h"

#include <gtest/gtest.h>

#include <thread>

namespace velto::store {
namespace {

using V = FileValidity::Verdict;
using W = FileValidity::WriteEnd;

struct Step {
  // kUnexplained: for a view that must be rebuilt; kUnexplainedCatchUp: for one that can catch up.
  enum Kind { kCountFrom, kBegin, kBeginWal, kEnd, kUnexplained, kUnexplainedCatchUp } kind;
  uint32_t counter = 0;  // kCountFrom, kBegin
  W end = W::kCommitted;  // kEnd
  bool changed = true;    // kEnd
};

TEST(FileValidity, ReadersGetTheVerdictTheWritesExplain) {
  const struct {
    const char* name;
    std::vector<Step> steps;
    uint32_t readerSees;
    V verdict;
    bool holdsWriteAtEnd = false;
  } kCases[] = {
      {"nothing counted yet", {}, 7, V::kUnexplained},
      {"the counter a build counted from", {{Step::kCountFrom, 7}}, 7, V::kExplained},
      {"another program committed", {{Step::kCountFrom, 7}}, 8, V::kUnexplained},
      {"velto's committed write",
       {{Step::kCountFrom, 7}, {Step::kBegin, 7}, {Step::kEnd, 0, W::kCommitted, true}}, 8,
       V::kExplained},
      {"... and the counter before it is gone",
       {{Step::kCountFrom, 7}, {Step::kBegin, 7}, {Step::kEnd, 0, W::kCommitted, true}}, 7,
       V::kUnexplained},
      {"a write that changed nothing leaves the counter",
       {{Step::kCountFrom, 7}, {Step::kBegin, 7}, {Step::kEnd, 0, W::kCommitted, false}}, 7,
       V::kExplained},
      {"a rollback (or a failed COMMIT) leaves the counter",
       {{Step::kCountFrom, 7}, {Step::kBegin, 7}, {Step::kEnd, 0, W::kRolledBack, true}}, 7,
       V::kExplained},
      {"committed but not yet applied: wait for it",
       {{Step::kCountFrom, 7}, {Step::kBegin, 7}}, 8, V::kApplyInFlight, true},
      {"... but not two commits ahead", {{Step::kCountFrom, 7}, {Step::kBegin, 7}}, 9,
       V::kUnexplained, true},
      {"a write that began on someone else's commit",
       {{Step::kCountFrom, 7}, {Step::kBegin, 8}, {Step::kEnd, 0, W::kCommitted, true}}, 9,
       V::kUnexplained},
      {"a write on a file in write-ahead-log mode",
       {{Step::kCountFrom, 7}, {Step::kBeginWal, 7}, {Step::kEnd, 0, W::kCommitted, true}}, 7,
       V::kUnexplained},
      {"the decision point forgets the counter",
       {{Step::kCountFrom, 7}, {Step::kUnexplained}}, 7, V::kUnexplained},
      {"... also for a view that catches up",
       {{Step::kCountFrom, 7}, {Step::kUnexplainedCatchUp}}, 7, V::kUnexplained},
      {"a build counting again after it",
       {{Step::kCountFrom, 7}, {Step::kUnexplained}, {Step::kCountFrom, 9}}, 9, V::kExplained},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FileValidity validity;
    uint64_t unexplainedBefore = 0;
    for (const Step& s : c.steps) {
      bool unexplained = false;
      switch (s.kind) {
        case Step::kCountFrom:
          validity.countFrom(s.counter);
          break;
        case Step::kBegin:
        case Step::kBeginWal: {
          const bool holds = validity.beginWrite(
              FileState{s.counter, s.kind == Step::kBeginWal}, &unexplained);
          EXPECT_EQ(holds, !unexplained && validity.valid());
          if (unexplained) validity.unexplainedChange(false);
          break;
        }
        case Step::kEnd:
          validity.endWrite(s.end, s.changed);
          break;
        case Step::kUnexplained:
          ++unexplainedBefore;
          EXPECT_EQ(validity.unexplainedChange(false), FileValidity::Reaction::kDropAndRebuild);
          break;
        case Step::kUnexplainedCatchUp:
          ++unexplainedBefore;
          EXPECT_EQ(validity.unexplainedChange(true), FileValidity::Reaction::kCatchUp);
          break;
      }
    }
    EXPECT_EQ(validity.judge(c.readerSees), c.verdict);
    EXPECT_EQ(validity.holdsWrite(), c.holdsWriteAtEnd);
    EXPECT_GE(validity.epoch(), unexplainedBefore);
  }
}

TEST(FileValidity, AReaderMeetingAnApplyInFlightWaitsForIt) {
  std::mutex mutex;
  std::condition_variable changed;
  FileValidity validity;
  bool unexplained = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    validity.countFrom(7);
    ASSERT_TRUE(validity.beginWrite(FileState{7, false}, &unexplained));
    ASSERT_EQ(validity.judge(8), V::kApplyInFlight);  // committed, not yet applied
  }
  V seen = V::kUnexplained;
  std::thread reader([&] {
    std::unique_lock<std::mutex> lock(mutex);
    seen = validity.await(lock, changed, 8);
  });
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(validity.endWrite(W::kCommitted, true));  // the writer applies its rows
  }
  changed.notify_all();
  reader.join();
  EXPECT_EQ(seen, V::kExplained);
}

// What moved the counter between two snapshots of a reader that reads in pieces: velto's
// own commits, each logged with the counter it began from and whether it wrote `records`.
TEST(FileValidity, OwnWritesBetweenTwoSnapshotsAreTold) {
  using B = FileValidity::Between;
  struct Commit {
    uint32_t base;
    bool records;
    bool known = true;  // the writer could read the counter it began from
  };
  const struct {
    const char* name;
    std::vector<Commit> commits;
    bool writing;  // one more write begun at the last counter, not ended
    uint32_t from, to;
    B expected;
  } kCases[] = {
      {"nothing moved", {}, false, 7, 7, B::kOwnWithoutRecords},
      {"two writes of last_syncs", {{7, false}, {8, false}}, false, 7, 9, B::kOwnWithoutRecords},
      {"an older commit before them", {{3, true}, {7, false}}, false, 7, 8, B::kOwnWithoutRecords},
      {"one wrote records", {{7, false}, {8, true}}, false, 7, 9, B::kOwnWithRecords},
      {"another program's commit in between", {{7, false}, {9, false}}, false, 7, 10, B::kOther},
      {"another program's commit after them", {{7, false}}, false, 7, 9, B::kOther},
      {"another program's commit before them", {{8, false}}, false, 7, 9, B::kOther},
      {"the last commit on its way to endWrite", {{7, false}}, true, 7, 9, B::kNotYet},
      {"a write in flight explains one move only", {{7, false}}, true, 7, 10, B::kOther},
      {"a commit from an unknown counter", {{7, false}, {0, false, false}}, false, 7, 9, B::kOther},
      {"the counter wraps", {{0xffffffffu, false}, {0, false}}, false, 0xffffffffu, 1,
       B::kOwnWithoutRecords},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FileValidity validity;
    bool unexplained = false;
    for (const Commit& commit : c.commits) {
      std::optional<FileState> state;
      if (commit.known) state = FileState{.changeCounter = commit.base};
      (void)validity.beginWrite(state, &unexplained);
      (void)validity.endWrite(W::kCommitted, true, commit.records);
    }
    if (c.writing) (void)validity.beginWrite(FileState{.changeCounter = c.to - 1}, &unexplained);
    EXPECT_EQ(validity.ownWritesBetween(c.from, c.to), c.expected);
  }
}

}  // namespace
}  // namespace velto::store
