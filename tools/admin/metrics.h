// `velto-admin metrics`: the figures an operator alerts on, in Prometheus' text exposition
// format (version 0.0.4), for the node exporter's textfile collector.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velto::admin {

struct MetricsSnapshot {
  int64_t punchesStored = 0;  // live rows of records
  struct Terminal {
    std::string serialNumber;
    int64_t lastSync = 0;  // the first-inserted last_syncs row, as velto reads it
  };
  std::vector<Terminal> terminals;        // of last_syncs, by serial number
  int64_t storeBytes = 0;                 // size of adms.db
  int64_t storeFreeBytes = 0;             // of those, pages on SQLite's free list
  std::optional<int64_t> filesystemAvailBytes;  // free to velto on the disk holding adms.db
  std::optional<int64_t> lastStoredUnix;  // created_at of the live row stored last
  std::optional<int64_t> punchesArchived;  // moved out by velto-admin archive (archive_count.h)
};

// Reads the figures in one read transaction: a count over the deleted_at index, the newest
// row by id, the free list's length and the last_syncs table; no full read of the records
// table. Then, after that transaction, the archive's count beside the file, so that punches
// an archive took from the store are never seen gone without it. Throws AdminError.
MetricsSnapshot readMetrics(sqlite3* db, const std::string& path);

// The metric names are an interface (alerts name them, packaging/velto-alerts.yml): fixed.
//   velto_punches_stored, velto_punches_archived_total (counter; absent when its file cannot
//   be read), velto_terminal_last_sync_age_seconds{serial_number="..."}, velto_terminals,
//   velto_terminals_silent, velto_store_size_bytes, velto_store_free_bytes,
//   velto_store_filesystem_avail_bytes (absent when the disk cannot be asked),
//   velto_last_punch_stored_age_seconds (absent when the store holds no punch).
// `silentAfter`: the age of the last sync above which a terminal counts as silent.
std::string formatMetrics(const MetricsSnapshot& m, int64_t now, int64_t silentAfter);

// A label value as the text format wants it: \ " and line feed escaped; bytes that are not
// valid UTF-8 replaced by U+FFFD.
void appendLabelValue(std::string& out, std::string_view value);

// Writes `text` to `file` as a whole: a temporary file beside it, renamed over it, so the
// collector never reads half a file. Throws AdminError.
void writeFileAtomically(const std::string& file, const std::string& text);

}  // namespace velto::admin
