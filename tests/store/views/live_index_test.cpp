// The index's life and its scan limit: the phases moved by a table of events, the pause
// schedule, no more full scans at once than slots, a build waiting for its slot goes
// first, a request waiting for a slot takes the index once it is installed, requests held
// back during a build go on when it ends, and builds broken by another program pause.
// Everything that would otherwise wait on time is driven: slots are held and given back,
// the pause is injected, another program writes between the build's snapshots.
#include "store/views/live_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <thread>

#include "store/sqlite/connection_pool.h"
#include "store/store_fixture.h"

// GCC 12 warns of a moved-from std::optional<FileFingerprint> as maybe uninitialized when
// the moves of the phase inline into a test: a known false positive.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace velto::store {
namespace {

using namespace std::chrono_literals;
using E = IndexLife::Event;
using P = IndexLife::Phase;

// One event of a case, with what it brings: views (kInstalled, kCaughtUp), a fingerprint
// (kBaselineDone, kCaughtUp), a counter (kNeeded, kUnusable).
struct Step {
  E event;
  std::optional<uint32_t> counter = std::nullopt;
  bool views = false;
  bool print = false;
};

IndexLife::Output take(IndexLife& life, const Step& step) {
  Views views;
  if (step.views) views.index = std::make_unique<PunchIndex>(1);
  std::optional<FileFingerprint> print;
  if (step.print) print.emplace();
  return life.on(step.event, {step.counter, std::move(views), std::move(print)});
}

std::vector<Step> then(std::vector<Step> first, const std::vector<Step>& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

TEST(IndexLife, EventsMoveThePhaseAsTheTableSays) {
  const std::vector<Step> installed = {{E::kNeeded, 5}, {E::kBuildBegins}, {E::kInstalled, {}, true}};
  const std::vector<Step> ready = then(installed, {{E::kBaselineDone, {}, false, true}});
  const std::vector<Step> catching = then(ready, {{E::kChangeSeen}});
  const std::vector<Step> broken = {{E::kNeeded, 5}, {E::kBuildBegins}, {E::kBroken}};
  using O = IndexOffer;
  const struct {
    const char* name;
    std::vector<Step> steps;
    P phase;
    unsigned failures;
    bool settled, idle, answers;
    O offer;
    // What the last event handed out.
    bool outViews = false, outBaseline = false;
  } kCases[] = {
      {"a request wants the first build", {{E::kNeeded, 5}}, P::kWanted, 0, false, false, false,
       O::kNothing},
      {"start-up wants it too", {{E::kStartAsked}}, P::kWanted, 0, false, false, false, O::kNothing},
      {"the builder takes it", {{E::kNeeded, 5}, {E::kBuildBegins}}, P::kBuilding, 0, false, false,
       false, O::kNothing},
      {"requests during a build change nothing",
       {{E::kNeeded, 5}, {E::kBuildBegins}, {E::kNeeded, 6}, {E::kStartAsked}}, P::kBuilding, 0,
       false, false, false, O::kNothing},
      {"installed: the views answer while the baseline's walk is under way", installed,
       P::kInstalled, 0, true, false, true, O::kAnswers},
      {"the walk's first pause holds requests back", then(installed, {{E::kBaselineHolds}}),
       P::kInstalled, 0, false, false, true, O::kAnswers},
      {"... until the walk is over", then(installed, {{E::kBaselineHolds}, {E::kBaselineDone, {}, false, true}}),
       P::kInstalled, 0, true, true, true, O::kAnswers},
      {"a walk that took no fingerprint leaves nothing to catch up from",
       then(installed, {{E::kBaselineDone}, {E::kChangeSeen}}), P::kInstalled, 0, true, true, true,
       O::kAnswers},
      {"a file change drops the views and wants a build at once", then(ready, {{E::kFileChanged}}),
       P::kWanted, 0, false, false, false, O::kNothing, true, true},
      {"a broken build waits for the next request", broken, P::kEmpty, 1, true, true, false,
       O::kNothing},
      {"... which then pauses first", then(broken, {{E::kNeeded, 6}}), P::kPaused, 1, true, false,
       false, O::kNothing},
      {"the pause ends in a build", then(broken, {{E::kNeeded, 6}, {E::kPauseOver}, {E::kBuildBegins}}),
       P::kBuilding, 1, false, false, false, O::kNothing},
      {"broken twice counts two",
       then(broken, {{E::kNeeded, 6}, {E::kPauseOver}, {E::kBuildBegins}, {E::kBroken}, {E::kStartAsked}}),
       P::kPaused, 2, true, false, false, O::kNothing},
      {"an install clears the count",
       then(broken, {{E::kNeeded, 6}, {E::kPauseOver}, {E::kBuildBegins}, {E::kInstalled, {}, true}}),
       P::kInstalled, 0, true, false, true, O::kAnswers},
      {"an unusable file stays so at its counter",
       {{E::kNeeded, 5}, {E::kBuildBegins}, {E::kUnusable, 5}, {E::kNeeded, 5}}, P::kUnusable, 0,
       true, true, false, O::kNothing},
      {"... and is tried again once it changed",
       {{E::kNeeded, 5}, {E::kBuildBegins}, {E::kUnusable, 5}, {E::kNeeded, 7}}, P::kWanted, 0,
       false, false, false, O::kNothing},
      {"... or when start-up asks",
       {{E::kNeeded, 5}, {E::kBuildBegins}, {E::kUnusable, 5}, {E::kStartAsked}}, P::kWanted, 0,
       false, false, false, O::kNothing},
      {"events out of place change nothing",
       {{E::kBroken}, {E::kPauseOver}, {E::kFileChanged}, {E::kBuildBegins}, {E::kChangeSeen},
        {E::kCatchUpBegins}, {E::kApplying}, {E::kBaselineHolds}, {E::kBaselineDone}},
       P::kEmpty, 0, true, true, false, O::kNothing},
      {"... and hand back what they bring", {{E::kCaughtUp, {}, true, true}}, P::kEmpty, 0, true,
       true, false, O::kNothing, true, true},
      {"a change the views can take in holds requests back, the views answering nothing",
       catching, P::kCatchingUp, 0, false, false, false, O::kSoon},
      {"the catch-up takes the baseline", then(catching, {{E::kCatchUpBegins}}), P::kCatchingUp, 0,
       false, false, false, O::kSoon, false, true},
      {"... then the views", then(catching, {{E::kCatchUpBegins}, {E::kApplying}}), P::kCatchingUp,
       0, false, false, false, O::kSoon, true, false},
      {"... and gives them back with the next baseline",
       then(catching, {{E::kCatchUpBegins}, {E::kApplying}, {E::kCaughtUp, {}, true, true},
                       {E::kChangeSeen}}),
       P::kCatchingUp, 0, false, false, false, O::kSoon},
      {"a change found too large: a build at once",
       then(catching, {{E::kCatchUpBegins}, {E::kApplying}, {E::kFileChanged}}), P::kWanted, 0,
       false, false, false, O::kNothing},
      {"... also before the views were lent, which are handed out",
       then(catching, {{E::kFileChanged}}), P::kWanted, 0, false, false, false, O::kNothing, true,
       true},
      {"no catching up during a build",
       {{E::kNeeded, 5}, {E::kBuildBegins}, {E::kChangeSeen}, {E::kCaughtUp, {}, true, true}},
       P::kBuilding, 0, false, false, false, O::kNothing, true, true},
      {"stopping hands out the views and holds nothing back", then(catching, {{E::kStop}}),
       P::kStopped, 0, true, true, false, O::kNothing, true, true},
      {"... and nothing moves after it", then(ready, {{E::kStop}, {E::kNeeded, 9}, {E::kStartAsked}}),
       P::kStopped, 0, true, true, false, O::kNothing},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    IndexLife life;
    IndexLife::Output out;
    for (const Step& step : c.steps) out = take(life, step);
    EXPECT_EQ(phaseName(life.phase()), phaseName(c.phase));
    EXPECT_EQ(life.failures(), c.failures);
    EXPECT_EQ(life.settled(), c.settled);
    EXPECT_EQ(life.idle(), c.idle);
    EXPECT_EQ(life.answering() != nullptr, c.answers);
    EXPECT_EQ(life.offer(), c.offer);
    EXPECT_EQ(out.views.index != nullptr, c.outViews);
    EXPECT_EQ(out.baseline.has_value(), c.outBaseline);
  }
}

TEST(IndexLife, VeltosRowsCommittedDuringABuildReachTheViewsItInstalls) {
  IndexLife life;
  EXPECT_EQ(life.buildLog(), nullptr);
  life.on(E::kNeeded, {.counter = 5});
  life.on(E::kBuildBegins);
  ASSERT_NE(life.buildLog(), nullptr);
  IndexedRow row;
  row.rowid = 7;
  row.serial = 1;
  row.hasIntegerTime = true;
  row.unixTime = 100;
  life.buildLog()->push_back(row);
  auto views = std::make_unique<PunchIndex>(1);
  views->finish();
  life.on(E::kInstalled, {.views = {std::move(views)}});
  ASSERT_NE(life.answering(), nullptr);
  EXPECT_EQ(life.answering()->index->punchCount(), 1u);
  EXPECT_EQ(life.buildLog(), nullptr);
}

TEST(IndexLife, PauseDoublesFromOneSecondUpToThirty) {
  const struct {
    unsigned failures;
    std::chrono::milliseconds pause;
  } kCases[] = {{1, 1s}, {2, 2s}, {3, 4s}, {4, 8s}, {5, 16s}, {6, 30s}, {7, 30s}, {100, 30s}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(pauseAfter(c.failures), c.pause);
  }
}

class ScanLimit : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(ConnectionPool::open(path_, pool_).isOk());
  }
  // The file's state as a reader sees it now.
  std::optional<FileState> stateNow() {
    base::Status error;
    auto lease = pool_->acquire(error);
    ReadSnapshot snapshot(lease->db());
    if (snapshot.begin() != SQLITE_OK) return std::nullopt;
    return readFileState(lease->db());
  }
  std::unique_ptr<ConnectionPool> pool_;
};

// A catch-up takes the changed ranges out of views lent to it, so that the index's lock,
// which every request that asks the index takes, stays free meanwhile; the views answer
// nothing until they are given back with the change in.
TEST_F(ScanLimit, ACatchUpAppliesItsChangeOutsideTheLock) {
  raw_->exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30) "
      "INSERT INTO records (serial_number, record_employee_number, record_unix_time, created_at) "
      "SELECT 'A', '1', i, '2024-01-01' FROM n");
  LiveIndex* self = nullptr;
  // What another thread saw while the change was applied; shared with that thread, which
  // outlives the hook when the lock is held (then it waits for the apply).
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false;
    IndexLife::Phase phase = P::kEmpty;
    bool answering = true;
  };
  auto seen = std::make_shared<Seen>();
  std::atomic<int> applying{0};
  std::atomic<bool> askedMeanwhile{false};
  LiveIndexOptions options;
  options.whileApplying = [&] {
    ++applying;
    std::thread([seen, self] {
      const IndexLife::Phase phase = self->phase();
      const bool answering = self->installed();
      std::lock_guard<std::mutex> lock(seen->mutex);
      seen->asked = true, seen->phase = phase, seen->answering = answering;
      seen->changed.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(seen->mutex);
    askedMeanwhile = seen->changed.wait_for(lock, 10s, [&] { return seen->asked; });
  };
  LiveIndex index(*pool_, options);
  self = &index;
  index.startBuild();
  ASSERT_TRUE(index.waitUntilIdle());
  raw_->exec("UPDATE records SET deleted_at = '2024-02-01' WHERE rowid = 7");
  EXPECT_FALSE(index.readAt(stateNow(), [](const PunchIndex&) { return true; }));
  ASSERT_TRUE(index.waitUntilIdle());
  EXPECT_EQ(index.changesCaughtUp(), 1u);
  EXPECT_EQ(applying.load(), 1);
  ASSERT_TRUE(askedMeanwhile);  // else the thread that asked waited for the apply
  EXPECT_EQ(phaseName(seen->phase), phaseName(P::kCatchingUp));
  EXPECT_FALSE(seen->answering);
  EXPECT_EQ(index.punchCount(), 29u);
  EXPECT_TRUE(index.readAt(stateNow(), [](const PunchIndex&) { return true; }));
}

TEST(ScanLimiter, NoMoreSlotsAtOnceThanItHas) {
  ScanLimiter limiter(2);
  ScanSlot a = limiter.forRequest(ScanLimiter::Wait::kForSlot);
  ScanSlot b = limiter.ifFree();
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(limiter.ifFree());
  a = ScanSlot();
  EXPECT_TRUE(limiter.ifFree());  // taken and given back at once
  ScanSlot c = limiter.ifFree();
  EXPECT_TRUE(c);
}

TEST(ScanLimiter, AWaitingBuildGoesBeforeWaitingRequests) {
  ScanLimiter limiter(1);
  ScanSlot held = limiter.ifFree();
  std::atomic<int> order{0}, buildAt{0}, requestAt{0};
  std::thread build([&] {
    ScanSlot s = limiter.forBuild();
    buildAt = ++order;
  });
  while (!limiter.buildWaits()) std::this_thread::yield();
  std::thread request([&] {
    ScanSlot s = limiter.forRequest(ScanLimiter::Wait::kForSlot);
    requestAt = ++order;
  });
  held = ScanSlot();  // the request may already wait, or not yet: the build goes first
  build.join();
  request.join();
  EXPECT_EQ(buildAt.load(), 1);
  EXPECT_EQ(requestAt.load(), 2);
}

TEST(ScanLimiter, ARequestWaitingForTheIndexGivesUpWhenOneIsInstalled) {
  ScanLimiter limiter(1);
  ScanSlot held = limiter.ifFree();
  std::thread request([&] { EXPECT_FALSE(limiter.forRequest(ScanLimiter::Wait::kUntilIndexReady)); });
  limiter.follow(IndexOffer::kAnswers);
  request.join();
  // A request that needs a slot whatever the index does keeps waiting for one.
  std::atomic<bool> got{false};
  std::thread plain([&] { got = static_cast<bool>(limiter.forRequest(ScanLimiter::Wait::kForSlot)); });
  held = ScanSlot();
  plain.join();
  EXPECT_TRUE(got);
}

// While the index catches up, a request that may ask the index takes no free slot: it
// waits for the index (a moment) rather than start a scan (a pass). Others still get one.
TEST(ScanLimiter, WhileTheIndexCatchesUpRequestsWaitForIt) {
  ScanLimiter limiter(2);
  limiter.follow(IndexOffer::kSoon);
  ScanSlot plain = limiter.forRequest(ScanLimiter::Wait::kForSlot);
  EXPECT_TRUE(plain);
  std::atomic<bool> got{true};
  std::thread request([&] { got = static_cast<bool>(limiter.forRequest(ScanLimiter::Wait::kUntilIndexReady)); });
  limiter.follow(IndexOffer::kAnswers);  // caught up: it asks the index
  request.join();
  EXPECT_FALSE(got);
  // A catch-up that gave up: waiting requests take the free slot after all.
  limiter.follow(IndexOffer::kSoon);
  std::thread again([&] { got = static_cast<bool>(limiter.forRequest(ScanLimiter::Wait::kUntilIndexReady)); });
  limiter.follow(IndexOffer::kNothing);
  again.join();
  EXPECT_TRUE(got);
}

TEST_F(ScanLimit, RequestsHeldDuringTheBuildResumeOnceWhenItEnds) {
  LiveIndex index(*pool_, {.scanSlots = 1});
  EXPECT_TRUE(index.settled());  // nothing built, nothing building: the plain way
  ScanSlot held = index.scans().ifFree();
  index.startBuild();  // waits for the held slot
  EXPECT_FALSE(index.settled());
  std::atomic<int> resumed{0};
  ASSERT_FALSE(index.whenSettled([&] { ++resumed; }));
  ASSERT_FALSE(index.whenSettled([&] { ++resumed; }));
  EXPECT_EQ(resumed.load(), 0);  // the build cannot have ended: it holds no slot
  held = ScanSlot();
  EXPECT_TRUE(index.waitUntilIdle());
  EXPECT_EQ(resumed.load(), 2);
  EXPECT_TRUE(index.settled());
  EXPECT_TRUE(index.whenSettled([&] { ++resumed; }));  // settled: kept nowhere, not called
  EXPECT_EQ(resumed.load(), 2);
}

TEST_F(ScanLimit, BuildsThatAnotherProgramKeepsBreakingPauseAndLetRequestsThrough) {
  raw_->exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30) "
      "INSERT INTO records (serial_number, record_employee_number, record_unix_time, created_at) "
      "SELECT 'A', '1', i, '2024-01-01' FROM n");
  // Another program writes between the first snapshots of the build (`writes` of them).
  std::atomic<int> writes{0};
  LiveIndexOptions options;
  options.scanSlots = 1;
  options.chunkRows = 1;  // one row per read transaction
  options.afterSnapshot = [&] {
    if (writes <= 0) return;
    RawDb other(path_);
    other.exec("UPDATE records SET updated_at = " + std::to_string(writes--));
  };
  {
    // A pause that outlasts the test: requests meanwhile go the plain way.
    writes = 1000;
    options.pause = [](unsigned) { return std::chrono::milliseconds(std::chrono::hours(1)); };
    LiveIndex index(*pool_, options);
    index.startBuild();
    EXPECT_FALSE(index.waitUntilIdle());  // broken: nothing installed
    EXPECT_EQ(index.phase(), P::kEmpty);
    EXPECT_GE(index.changesSeen(), 1u);
    index.startBuild();  // the next request wants a build: paused first
    EXPECT_EQ(index.phase(), P::kPaused);
    EXPECT_TRUE(index.settled());
    EXPECT_TRUE(index.whenSettled([] {}));  // not held
    EXPECT_TRUE(index.scans().ifFree());    // the slot is free for the plain way
  }
  {
    // One broken build, then a pause that ends: the next build goes through.
    writes = 2;
    std::atomic<unsigned> pausedAfter{0};
    options.pause = [&](unsigned failures) {
      pausedAfter = failures;
      return std::chrono::milliseconds(0);
    };
    LiveIndex index(*pool_, options);
    index.startBuild();
    EXPECT_FALSE(index.waitUntilIdle());
    index.startBuild();
    EXPECT_TRUE(index.waitUntilIdle());
    EXPECT_EQ(pausedAfter.load(), 1u);
    EXPECT_EQ(index.punchCount(), 30u);
  }
}

}  // namespace
}  // namespace velto::store
