// What keeping velto-web's figures current costs on a store file: the first read of the whole
// file, then rounds after another connection appended K rows (as velto does), each timed.
// Usage: velto-web-bench STORE [K...]   (default K: 0 100 1000 10000). The store is changed:
// pass a copy. K = 0 changes last_syncs alone (the round a poll's write costs).
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "store_follower.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "velto-web-bench: %s\n", error ? error : "?");
    std::exit(1);
  }
}

// K rows as velto inserts them: one transaction, rowids given by SQLite.
void append(sqlite3* db, int k, int round) {
  exec(db, "BEGIN IMMEDIATE");
  exec(db, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
               std::to_string(k) + " - 1) INSERT INTO records (created_at, updated_at, "
               "serial_number, record_employee_number, record_date, record_time, record_unix_time) "
               "SELECT '2027-01-03 12:00:00+00:00', '2027-01-03 12:00:00+00:00', printf('W%05d', i % 10000), "
               "CAST(5000 + i AS TEXT), '2027-01-03', '12:00:00', strftime('%s', 'now') - 60 + " +
               std::to_string(round) + " FROM n");
  exec(db, "UPDATE last_syncs SET last_sync_timestamp = strftime('%s', 'now') WHERE rowid = " +
               std::to_string(1 + round));
  exec(db, "COMMIT");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: velto-web-bench STORE [K...]\n");
    return 2;
  }
  const std::string path = argv[1];
  std::vector<int> ks;
  for (int i = 2; i < argc; ++i) ks.push_back(std::atoi(argv[i]));
  if (ks.empty()) ks = {0, 100, 1000, 10000};

  velto::web::SharedFigures shared;
  velto::web::StoreFollower follower(path, shared);
  const auto t0 = Clock::now();
  if (!follower.round()) {
    std::fprintf(stderr, "velto-web-bench: %s\n", follower.error().c_str());
    return 1;
  }
  const double first = msSince(t0);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("first-read ms %.1f rows %lld punches %zu figures-MiB %.1f maxrss-MiB %.1f\n", first,
              static_cast<long long>(follower.lastRoundRows()), shared.figures.punchCount(),
              shared.figures.memoryBytes() / 1048576.0, usage.ru_maxrss / 1024.0);

  sqlite3* writer = nullptr;
  sqlite3_open(path.c_str(), &writer);
  sqlite3_busy_timeout(writer, 5000);
  int round = 0;
  for (int k : ks) {
    std::vector<double> times;
    int64_t rows = 0;
    for (int rep = 0; rep < 7; ++rep, ++round) {
      if (k > 0) {
        append(writer, k, round);
      } else {
        exec(writer, "UPDATE last_syncs SET last_sync_timestamp = strftime('%s', 'now') WHERE rowid = " +
                         std::to_string(1 + round));
      }
      const auto r0 = Clock::now();
      if (!follower.round()) return 1;
      times.push_back(msSince(r0));
      rows = follower.lastRoundRows();
    }
    std::sort(times.begin(), times.end());
    std::printf("new %d round-ms-median %.3f min %.3f max %.3f rows-read %lld\n", k, times[times.size() / 2],
                times.front(), times.back(), static_cast<long long>(rows));
  }
  sqlite3_close(writer);
  return 0;
}
