// What an archive would move, per terminal and month, read without holding velto back:
// `velto-admin archive --dry-run`. Also the walk over the records table in rowid ranges that
// the archive's own planning shares.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velto::admin {

// Calls `range(lo, hi)` for consecutive rowid ranges (lo, hi] that cover every row of
// main.records, each small enough (2^20 ids) that a statement over it holds the file's read
// lock for a moment only, never for a whole-table scan. Nothing is called for an empty table.
void forEachIdRange(sqlite3* db, const std::string& path,
                    const std::function<void(int64_t lo, int64_t hi)>& range);

struct MovePlan {
  struct Line {
    std::string serialNumber;  // NULL reads as the empty serial number, as in velto
    std::string month;         // "2024-03" in the local zone, "-" for a time SQLite cannot place
    int64_t punches = 0;       // soft-deleted ones included: they move too
  };
  std::vector<Line> lines;  // by serial number, then month
  int64_t total = 0;
};

// The punches whose record_unix_time lies before `before`. Throws AdminError.
MovePlan planMove(sqlite3* db, const std::string& path, int64_t before);

// A table for people: serial number, month, punches; one line per terminal and month.
std::string formatMovePlan(const MovePlan& plan);

}  // namespace velto::admin
