// The dry run's counts, gathered range by range of rowids.
#include "move_plan.h"

#include <map>
#include <utility>

#include "store_file.h"

namespace velto::admin {
namespace {

constexpr std::string_view kIdRange = "SELECT min(id), max(id) FROM main.records";
constexpr int64_t kScanChunk = 1 << 20;
// NOT INDEXED: the rowid range is the cheapest way in; the month in the local zone, as the
// terminals' own texts read.
constexpr std::string_view kCounts =
    "SELECT coalesce(serial_number, ''), coalesce(strftime('%Y-%m', record_unix_time, "
    "'unixepoch', 'localtime'), '-'), count(*) FROM main.records NOT INDEXED WHERE id > ?1 AND "
    "id <= ?2 AND record_unix_time < ?3 GROUP BY 1, 2";

void pad(std::string& out, const std::string& text, size_t width, bool right = false) {
  const std::string gap(text.size() < width ? width - text.size() : 0, ' ');
  out += right ? gap + text : text + gap;
}

}  // namespace

void forEachIdRange(sqlite3* db, const std::string& path,
                    const std::function<void(int64_t lo, int64_t hi)>& range) {
  int64_t first, last;
  {
    auto ids = prepare(db, kIdRange, path);
    const int rc = sqlite3_step(ids.get());
    if (rc != SQLITE_ROW) throw AdminError(describeFailure(db, rc, path));
    if (sqlite3_column_type(ids.get(), 0) == SQLITE_NULL) return;
    first = sqlite3_column_int64(ids.get(), 0);
    last = sqlite3_column_int64(ids.get(), 1);
  }
  for (int64_t lo = first == INT64_MIN ? first : first - 1; lo < last;) {
    const int64_t hi = static_cast<__int128>(last) - lo > kScanChunk ? lo + kScanChunk : last;
    range(lo, hi);
    lo = hi;
  }
}

MovePlan planMove(sqlite3* db, const std::string& path, int64_t before) {
  std::map<std::pair<std::string, std::string>, int64_t> counts;
  auto stmt = prepare(db, kCounts, path);
  forEachIdRange(db, path, [&](int64_t lo, int64_t hi) {
    sqlite3_bind_int64(stmt.get(), 1, lo);
    sqlite3_bind_int64(stmt.get(), 2, hi);
    sqlite3_bind_int64(stmt.get(), 3, before);
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      counts[{std::string(columnText(stmt.get(), 0)), std::string(columnText(stmt.get(), 1))}] +=
          sqlite3_column_int64(stmt.get(), 2);
    }
    sqlite3_reset(stmt.get());
    if (rc != SQLITE_DONE) throw AdminError(describeFailure(db, rc, path));
  });
  MovePlan plan;
  for (auto& [key, n] : counts) {
    plan.lines.push_back({key.first, key.second, n});
    plan.total += n;
  }
  return plan;
}

std::string formatMovePlan(const MovePlan& plan) {
  size_t snWidth = 13;
  for (const auto& l : plan.lines) snWidth = std::max(snWidth, l.serialNumber.size());
  std::string out;
  pad(out, "SERIAL NUMBER", snWidth + 2);
  out += "MONTH     PUNCHES\n";
  for (const auto& l : plan.lines) {
    pad(out, l.serialNumber, snWidth + 2);
    pad(out, l.month, 7);
    pad(out, std::to_string(l.punches), 10, true);
    out += '\n';
  }
  return out;
}

}  // namespace velto::admin
