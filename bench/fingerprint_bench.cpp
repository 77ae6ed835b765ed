// What it costs to find out what another program changed in a store, against an anchor
// measured in the same run: the start-up pass over the whole store (the index of live
// records). Prints per page and per row: the fingerprint of both tables (one read of every
// page of `records` and `last_syncs` under one shared lock), comparing two fingerprints, and
// reading changed rows again by rowid range, as the index's pass reads them, and taking a
// range out of an index of as many punches. Then the fingerprint again with helper threads
// (table_fingerprint.h), against the one thread of the same run.
// Usage: velto-fingerprint-bench STORE   (the store is only read)
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "store/file/file_state.h"
#include "store/views/live_index.h"
#include "store/record_store.h"
#include "store/file/table_changes.h"
#include "store/file/file_fingerprint.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velto::store;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s STORE\n", argv[0]);
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
  std::vector<double> pass, print, compare, rangeRead;
  uint64_t leaves = 0, rows = 0, pages = 0, rangeRows = 0;
  for (int run = 0; run < 3; ++run) {
    {
      auto store = Store::openStore(argv[1]);
      if (!store) return 1;
      const auto t0 = Clock::now();
      store->startIndexing();
      if (!store->liveIndex().waitUntilIdle()) return 1;
      pass.push_back(seconds(Clock::now() - t0));
    }
    if (beginRead(db) != SQLITE_OK) return 1;
    auto t0 = Clock::now();
    const PageHasher hasher(0x1234 + run);
    const auto a = fingerprintFile(db, hasher);
    print.push_back(seconds(Clock::now() - t0));
    const auto b = fingerprintFile(db, hasher);
    if (!a || !b) return 1;
    leaves = a->records.leaves.size();
    rows = a->records.rows;
    pages = 0;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM dbstat WHERE name IN ('records', 'last_syncs')",
                       -1, &s, nullptr);
    if (sqlite3_step(s) == SQLITE_ROW) pages = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    t0 = Clock::now();
    const TableChanges none = compareFingerprints(a->records, b->records);
    compare.push_back(seconds(Clock::now() - t0));
    if (!none.ranges.empty()) return 1;
    // 1,000 ranges of 35 rows spread over the table: the rows of 1,000 changed leaves.
    sqlite3_prepare_v2(db,
                       "SELECT id, created_at, deleted_at, serial_number, record_employee_number,"
                       " record_unix_time FROM records WHERE id BETWEEN ? AND ?",
                       -1, &s, nullptr);
    rangeRows = 0;
    t0 = Clock::now();
    for (int i = 0; i < 1000; ++i) {
      const int64_t first = a->records.leaves[(i * leaves) / 1000].firstRowid;
      sqlite3_bind_int64(s, 1, first);
      sqlite3_bind_int64(s, 2, first + 34);
      while (sqlite3_step(s) == SQLITE_ROW) {
        ++rangeRows;
        (void)sqlite3_column_text(s, 3);
      }
      sqlite3_reset(s);
    }
    rangeRead.push_back(seconds(Clock::now() - t0));
    sqlite3_finalize(s);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  // The fingerprint with helpers: the same result, in less time.
  std::vector<std::pair<unsigned, double>> withHelpers;
  {
    const PageHasher hasher(99);
    if (beginRead(db) != SQLITE_OK) return 1;
    const auto alone = fingerprintFile(db, hasher);
    if (!alone) return 1;
    for (const unsigned threads : {1u, 2u, 4u, 8u, 15u}) {
      std::vector<sqlite3*> helpers(threads - 1, nullptr);
      for (sqlite3*& h : helpers) {
        if (sqlite3_open_v2(argv[1], &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
      }
      std::vector<double> times;
      for (int run = 0; run < 3; ++run) {
        const auto t0 = Clock::now();
        const auto print = fingerprintFile(db, hasher, {}, helpers);
        times.push_back(seconds(Clock::now() - t0));
        if (!print || print->records.leaves.size() != alone->records.leaves.size() ||
            print->records.rows != alone->records.rows ||
            print->records.leaves.back().hash != alone->records.leaves.back().hash) {
          std::fprintf(stderr, "the fingerprint with %u threads differs\n", threads);
          return 1;
        }
      }
      for (sqlite3* h : helpers) sqlite3_close(h);
      withHelpers.emplace_back(threads, median(times));
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
  // Taking a changed range out of an index of as many punches (200 terminals): one pass over
  // every punch in memory.
  std::vector<double> removal;
  {
    PunchIndex index(7);
    IndexedRow row;
    for (uint64_t i = 0; i < rows; ++i) {
      row.rowid = static_cast<int64_t>(i + 1);
      row.serial = i % 200;
      row.hasIntegerTime = true;
      row.unixTime = static_cast<int64_t>(i);
      index.add(row);
    }
    index.finish();
    for (int run = 0; run < 3; ++run) {
      const RowidRange range{static_cast<int64_t>(rows / 2) + run * 100,
                             static_cast<int64_t>(rows / 2) + run * 100 + 34};
      std::vector<uint64_t> lost;
      const auto t0 = Clock::now();
      index.removeRanges({&range, 1}, lost);
      removal.push_back(seconds(Clock::now() - t0));
    }
  }
  const double p = median(pass), f = median(print), c = median(compare), r = median(rangeRead);
  std::printf("rows %llu, leaf pages %llu, pages of both tables %llu\n",
              static_cast<unsigned long long>(rows), static_cast<unsigned long long>(leaves),
              static_cast<unsigned long long>(pages));
  std::printf("start-up pass (anchor)      %8.3f s   %7.3f us/row\n", p, p * 1e6 / rows);
  std::printf("fingerprint of both tables  %8.3f s   %7.3f us/page  = %.3fx the anchor\n", f,
              f * 1e6 / pages, f / p);
  std::printf("compare two fingerprints    %8.3f s   %7.3f us/leaf  = %.4fx the anchor\n", c,
              c * 1e6 / leaves, c / p);
  std::printf(
      "read changed rows by range  %8.3f s   %7.3f us/row   (%llu rows in 1,000 ranges)"
      " = %.2fx the pass's cost per row\n",
      r, r * 1e6 / rangeRows, static_cast<unsigned long long>(rangeRows),
      (r / rangeRows) / (p / rows));
  const double d = median(removal);
  std::printf("remove a range from the index %6.3f s   %7.4f us/punch held = %.4fx the anchor\n", d,
              d * 1e6 / rows, d / p);
  for (const auto& [threads, t] : withHelpers) {
    std::printf("fingerprint on %2u threads   %8.3f s   %7.3f us/page  = %.3fx one thread\n", threads,
                t, t * 1e6 / pages, t / withHelpers.front().second);
  }
  return 0;
}
