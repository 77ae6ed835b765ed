// `velto-admin terminals`: every terminal that adms.db knows, with its last sync, its last
// punch and how many punches it stored today, in the last 7 days and in all.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velto::admin {

struct TerminalRow {
  std::string serialNumber;
  std::optional<int64_t> lastSync;   // the first-inserted last_syncs row, as velto reads it
  std::optional<int64_t> lastPunch;  // largest record_unix_time of its live punches
  int64_t punchesToday = 0;          // record_unix_time at or after local midnight
  int64_t punches7d = 0;             // record_unix_time at or after now - 7 days
  int64_t punchesTotal = 0;
  bool silent = false;
};

// A terminal is every serial number of `last_syncs` or of a live (not soft-deleted) row of
// `records`; NULL reads as the empty serial number, as in velto. Sorted by serial number,
// byte-wise. One pass over `records`, without a transaction of its own beyond that read.
// `silentFor`: when set, `silent` marks terminals whose last sync is older than that many
// seconds before `now`, or that never synced. Throws AdminError on a read failure.
std::vector<TerminalRow> readTerminals(sqlite3* db, const std::string& path, int64_t now,
                                       std::optional<int64_t> silentFor);

enum class TerminalsFormat { kTable, kCsv, kJson };

// The listing. CSV and JSON carry unix seconds (empty / null when unknown) under the fixed
// keys serial_number, last_sync, last_sync_age, last_punch, punches_today, punches_7d,
// punches_total, silent; the table shows local times and ages for people.
std::string formatTerminals(const std::vector<TerminalRow>& rows, TerminalsFormat format,
                            int64_t now);

}  // namespace velto::admin
