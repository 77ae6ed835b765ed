// The terminals listing: one scan of `records` grouped in memory (a hash per terminal, no
// sort of the punches), plus the small `last_syncs` table.
#include "terminals.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "admin_time.h"
#include "api/json_writer.h"
#include "csv.h"
#include "store_file.h"

namespace velto::admin {
namespace {

// With is_transparent here and std::equal_to<> in the map, find takes a string_view directly, so a
// look-up builds no std::string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// NOT INDEXED: the only index, on deleted_at, holds every live row, and walking it would
// cost a table look-up per row; the plain scan reads each page once.
constexpr std::string_view kPunchScan =
    "SELECT serial_number, record_unix_time FROM records NOT INDEXED WHERE deleted_at IS NULL";
constexpr std::string_view kSyncScan =
    "SELECT serial_number, last_sync_timestamp FROM last_syncs ORDER BY rowid";

}  // namespace

std::vector<TerminalRow> readTerminals(sqlite3* db, const std::string& path, int64_t now,
                                       std::optional<int64_t> silentFor) {
  std::unordered_map<std::string, TerminalRow, StringHash, std::equal_to<>> byName;
  // Finds the row of `sn` or adds an empty one. The reference stays good as the map grows, because
  // unordered_map never moves its elements on a rehash; the `last` pointer below depends on that.
  auto terminal = [&](std::string_view sn) -> TerminalRow& {
    auto it = byName.find(sn);
    if (it == byName.end()) {
      TerminalRow row;
      row.serialNumber = sn;
      it = byName.emplace(std::string(sn), std::move(row)).first;
    }
    return it->second;
  };

  const int64_t today = startOfLocalDay(now);
  // A rolling span of 604800 seconds, not seven calendar days: now = 1000000 gives 395200. Today,
  // in contrast, begins at the start of the local day, so the two counts have different kinds of
  // edges.
  const int64_t weekAgo = now - 7 * 86400;
  // Both statements in one read transaction: the listing is of one state of the file.
  exec(db, "BEGIN", path);
  auto punches = prepare(db, kPunchScan, path);
  TerminalRow* last = nullptr;  // rows of one terminal tend to come together
  int rc;
  while ((rc = sqlite3_step(punches.get())) == SQLITE_ROW) {
    // The view points into SQLite's memory and is good only until the next step, so the map keeps
    // its own copy of the text.
    const std::string_view sn = columnText(punches.get(), 0);
    // The hash look-up is skipped while the serial number stays the same as in the previous row.
    if (!last || last->serialNumber != sn) last = &terminal(sn);
    ++last->punchesTotal;
    // A punch without a time counts in punchesTotal only.
    if (sqlite3_column_type(punches.get(), 1) == SQLITE_NULL) continue;
    const int64_t t = sqlite3_column_int64(punches.get(), 1);
    // Takes the greatest time rather than the last one read, since the scan promises no time
    // order.
    if (!last->lastPunch || t > *last->lastPunch) last->lastPunch = t;
    // There is no upper bound, so a punch dated after `now` counts both as today's and in the 7
    // days.
    last->punchesToday += t >= today;
    last->punches7d += t >= weekAgo;
  }
  if (rc != SQLITE_DONE) throw AdminError(describeFailure(db, rc, path));
  auto syncs = prepare(db, kSyncScan, path);
  while ((rc = sqlite3_step(syncs.get())) == SQLITE_ROW) {
    // A terminal found only in last_syncs gets a row here with no punches; one found only in
    // records keeps an empty lastSync.
    TerminalRow& t = terminal(columnText(syncs.get(), 0));
    // Rows come in rowid order and only the first for a serial number is kept, the same choice
    // readMetrics makes.
    if (!t.lastSync) t.lastSync = sqlite3_column_int64(syncs.get(), 1);
  }
  if (rc != SQLITE_DONE) throw AdminError(describeFailure(db, rc, path));
  exec(db, "COMMIT", path);

  std::vector<TerminalRow> rows;
  rows.reserve(byName.size());
  for (auto& [_, row] : byName) {
    // When a limit is given, a terminal that never synced is silent whatever the limit. Otherwise
    // the age must exceed it: with a limit of 600, an age of 600 is not silent and 601 is.
    if (silentFor) row.silent = !row.lastSync || secondsSince(now, *row.lastSync) > *silentFor;
    rows.push_back(std::move(row));
  }
  // The map's order is unspecified, so sorting is what makes the output repeatable. The comparison
  // is by bytes, which puts "10" before "9".
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.serialNumber < b.serialNumber; });
  return rows;
}

namespace {

// An absent value becomes an empty CSV field, which keeps it apart from a real 0; the JSON form
// writes null.
std::string optionalNumber(const std::optional<int64_t>& v) {
  return v ? std::to_string(*v) : std::string();
}

void appendJsonOptional(std::string& out, const std::optional<int64_t>& v) {
  if (v) {
    api::appendJsonInt(out, *v);
  } else {
    out += "null";
  }
}

// Pads `s` to `width` bytes (serial numbers are ASCII on every known terminal).
void cell(std::string& out, std::string_view s, size_t width, bool right = false) {
  // Testing the size first keeps the unsigned subtraction from wrapping. Text longer than `width`
  // is not cut; it pushes the rest of its line to the right.
  const size_t pad = s.size() < width ? width - s.size() : 0;
  if (right) out.append(pad, ' ');
  out += s;
  if (!right) out.append(pad, ' ');
  // Two spaces separate the columns. They follow the last cell as well, which is why the table
  // code strips trailing blanks from each line.
  out += "  ";
}

}  // namespace

std::string formatTerminals(const std::vector<TerminalRow>& rows, TerminalsFormat format,
                            int64_t now) {
  std::string out;
  switch (format) {
    case TerminalsFormat::kCsv:
      out += "serial_number,last_sync,last_sync_age,last_punch,punches_today,punches_7d,"
             "punches_total,silent\r\n";
      for (const auto& r : rows) {
        // Only the serial number goes through appendCsvField; the other fields are numbers, empty,
        // or true and false, which never need quotes.
        appendCsvField(out, r.serialNumber);
        out += ',' + optionalNumber(r.lastSync) + ',' +
               optionalNumber(r.lastSync ? std::optional<int64_t>(secondsSince(now, *r.lastSync)) : std::nullopt) +
               ',' + optionalNumber(r.lastPunch) + ',' + std::to_string(r.punchesToday) + ',' +
               std::to_string(r.punches7d) + ',' + std::to_string(r.punchesTotal) + ',' +
               (r.silent ? "true" : "false") + "\r\n";
      }
      return out;
    case TerminalsFormat::kJson:
      out += '[';
      for (const auto& r : rows) {
        // Comparing addresses finds the first element without a counter. It works because `r` is a
        // reference into `rows`, not a copy.
        if (&r != &rows.front()) out += ',';
        out += "{\"serial_number\":";
        api::appendJsonString(out, r.serialNumber);
        out += ",\"last_sync\":";
        appendJsonOptional(out, r.lastSync);
        out += ",\"last_sync_age\":";
        appendJsonOptional(out, r.lastSync ? std::optional<int64_t>(secondsSince(now, *r.lastSync)) : std::nullopt);
        out += ",\"last_punch\":";
        appendJsonOptional(out, r.lastPunch);
        out += ",\"punches_today\":";
        api::appendJsonInt(out, r.punchesToday);
        out += ",\"punches_7d\":";
        api::appendJsonInt(out, r.punches7d);
        out += ",\"punches_total\":";
        api::appendJsonInt(out, r.punchesTotal);
        out += ",\"silent\":";
        out += r.silent ? "true" : "false";
        out += '}';
      }
      out += "]\n";
      return out;
    case TerminalsFormat::kTable:
      break;
  }
  // 13 is the length of the heading "SERIAL NUMBER", so the column is never narrower than its
  // title, even with no rows.
  size_t snWidth = 13;
  for (const auto& r : rows) snWidth = std::max(snWidth, r.serialNumber.size());
  cell(out, "SERIAL NUMBER", snWidth);
  cell(out, "LAST SYNC", 19);
  cell(out, "AGE", 8, true);
  cell(out, "LAST PUNCH", 19);
  cell(out, "TODAY", 7, true);
  cell(out, "7 DAYS", 8, true);
  cell(out, "TOTAL", 10, true);
  while (out.back() == ' ') out.pop_back();
  out += "\n";
  for (const auto& r : rows) {
    cell(out, r.serialNumber, snWidth);
    cell(out, r.lastSync ? localText(*r.lastSync) : "never", 19);
    cell(out, r.lastSync ? ageText(secondsSince(now, *r.lastSync)) : "-", 8, true);
    cell(out, r.lastPunch ? localText(*r.lastPunch) : "-", 19);
    cell(out, std::to_string(r.punchesToday), 7, true);
    cell(out, std::to_string(r.punches7d), 8, true);
    cell(out, std::to_string(r.punchesTotal), 10, true);
    // The mark follows the last column and has no heading. On other rows the blanks after the
    // total are trimmed.
    if (r.silent) out += "SILENT";
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += "\n";
  }
  return out;
}

}  // namespace velto::admin
