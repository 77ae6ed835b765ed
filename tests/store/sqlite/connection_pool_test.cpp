// The pool of reader connections: how long they wait for a lock, how each is set up, how
// many stay idle.
#include "store/sqlite/connection_pool.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "store/store_fixture.h"

namespace velto::store {
namespace {

// Another connection's lock is waited for, 5 s in all as SQLite's busy timeout of 5 s
// would, in steps of 100 us while it is short (a commit), coarser ones after.
TEST(ConnectionPool, LocksAreWaitedForInFineStepsForFiveSeconds) {
  using namespace std::chrono_literals;
  const struct {
    std::chrono::nanoseconds waited;
    std::optional<std::chrono::microseconds> step;
  } kCases[] = {
      {0ns, 100us},    {19ms, 100us},         {20ms, 1ms},          {199ms, 1ms},
      {200ms, 5ms},    {4998ms, 2ms},         {4999999500ns, 1us},  {5s, std::nullopt},
      {6s, std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(lockWaitStep(c.waited), c.step) << c.waited.count() << " ns";
  }

  TempDir dir;
  std::unique_ptr<ConnectionPool> pool;
  ASSERT_TRUE(ConnectionPool::open(dir.path() + "/adms.db", pool).isOk());
  RawDb other(dir.path() + "/adms.db");
  other.exec("CREATE TABLE t (x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1)");
  // A reader on a pooled connection meets the lock; it is released only once the reader is
  // seen asleep in its wait (the first step sleeps 100 us, then it tries again).
  std::atomic<int> tid{0};
  int rc = -1;
  std::string message;
  std::thread reader([&] {
    tid = static_cast<int>(::gettid());
    base::Status error;
    auto lease = pool->acquire(error);
    if (!lease) {
      message = error.message();
      return;
    }
    rc = sqlite3_exec(lease->db(), "SELECT count(*) FROM t", nullptr, nullptr, nullptr);
    message = sqlite3_errmsg(lease->db());
  });
  const auto asleep = [&] {
    if (tid == 0) return false;
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    const size_t end = text.rfind(')');  // "tid (name) S ...": the state follows the name
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool waited = false;
  while (!(waited = asleep()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(waited) << "the reader never waited for the lock";
  other.exec("COMMIT");
  reader.join();
  EXPECT_EQ(rc, SQLITE_OK) << message;
}

TEST(ConnectionPool, EveryConnectionIsSetUpAndAtMostTwoStayIdle) {
  TempDir dir;
  std::unique_ptr<ConnectionPool> pool;
  ASSERT_TRUE(ConnectionPool::open(dir.path() + "/adms.db", pool).isOk());
  EXPECT_EQ(pool->idleCount(), 1u);  // the first connection is opened at once
  {
    std::vector<ConnectionPool::Lease> leases;
    for (int i = 0; i < 3; ++i) {
      base::Status error;
      leases.push_back(pool->acquire(error));
      ASSERT_TRUE(leases.back()) << error.message();
      sqlite3* db = leases.back()->db();
      for (const auto& [pragma, expected] :
           {std::pair{"PRAGMA synchronous", 1}}) {
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, pragma, -1, &stmt, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(stmt, 0), expected) << pragma;
        sqlite3_finalize(stmt);
      }
    }
    EXPECT_EQ(pool->idleCount(), 0u);
  }
  EXPECT_EQ(pool->idleCount(), ConnectionPool::kMaxIdle);

  base::Status error;
  Connection* first = nullptr;
  {
    auto lease = pool->acquire(error);
    first = &*lease;
  }
  auto again = pool->acquire(error);
  EXPECT_EQ(&*again, first);  // returned connections are reused
}

}  // namespace
}  // namespace velto::store
