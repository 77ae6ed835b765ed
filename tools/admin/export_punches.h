// `velto-admin export`: every live punch of a span of unix times, of all terminals or the
// given ones, in time order, as CSV or JSON Lines.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace velto::admin {

enum class ExportFormat { kCsv, kJsonLines };

struct ExportQuery {
  int64_t from = 0;  // included
  int64_t to = 0;    // excluded
  std::vector<std::string> serials;  // empty: every terminal
  ExportFormat format = ExportFormat::kCsv;
};

// The header line of the CSV; fixed, scripts rely on it.
inline constexpr const char* kExportCsvHeader =
    "serial_number,employee_number,unix_time,local_time\r\n";

// Writes the punches whose record_unix_time lies in [from, to) and whose deleted_at is
// NULL, ordered by record_unix_time and then id, to `out`. The rows are taken in one read
// transaction (one consistent state of the file, however velto writes meanwhile), copied to
// a temporary table on disk, and the file's lock is released before they are sorted and
// written, so a slow reader of the output never holds velto's writes back. Memory stays
// flat: SQLite's temporary storage spills to disk. `local_time` is the terminal's own date
// and time texts joined by one space. Gives the number of rows written; throws AdminError on
// a read or write failure. `serialsFound`, when given and the query names serials, receives
// those that had a row in the span.
int64_t exportPunches(sqlite3* db, const std::string& path, const ExportQuery& query, FILE* out,
                      std::set<std::string>* serialsFound = nullptr);

// The serials of `asked`, in their order and once each, that no terminal has: neither in
// `found` (they had punches in the span) nor in last_syncs. Reads only last_syncs (one row
// per terminal), never the punches. Throws AdminError.
std::vector<std::string> unknownSerials(sqlite3* db, const std::string& path,
                                        const std::vector<std::string>& asked,
                                        const std::set<std::string>& found);

}  // namespace velto::admin
