// Export: a snapshot of the span into a temporary table, then the sorted rows streamed out.
#include "export_punches.h"

#include <cerrno>
#include <cstring>

#include "api/json_writer.h"
#include "csv.h"
#include "store_file.h"

namespace velto::admin {
namespace {

// Keyed by the output order, so reading it back needs no sort. Rows come from the scan in
// the order they were stored, which is nearly time order: the inserts append, and the
// table costs one write of the span's rows.
constexpr const char* kSnapshotTable =
    "CREATE TEMP TABLE export_rows (unix INTEGER, id INTEGER, sn TEXT, employee TEXT, "
    "date TEXT, time TEXT, PRIMARY KEY (unix, id)) WITHOUT ROWID";
// NOT INDEXED: see terminals.cpp; the plain scan reads each page once.
constexpr const char* kSnapshot =
    "INSERT INTO temp.export_rows SELECT record_unix_time, id, serial_number, "
    "record_employee_number, record_date, record_time FROM main.records NOT INDEXED "
    "WHERE record_unix_time >= ?1 AND record_unix_time < ?2 AND deleted_at IS NULL";
constexpr const char* kSnapshotOfSerials =
    "INSERT INTO temp.export_rows SELECT record_unix_time, id, serial_number, "
    "record_employee_number, record_date, record_time FROM main.records NOT INDEXED "
    "WHERE record_unix_time >= ?1 AND record_unix_time < ?2 AND deleted_at IS NULL "
    "AND serial_number IN temp.export_serials";
constexpr const char* kSorted =
    "SELECT sn, employee, unix, date, time FROM temp.export_rows ORDER BY unix, id";

constexpr size_t kFlushBytes = 1 << 16;

class Output {
 public:
  explicit Output(FILE* f) : f_(f) { buf_.reserve(kFlushBytes + 4096); }
  std::string& buf() { return buf_; }
  void maybeFlush() {
    if (buf_.size() >= kFlushBytes) flush();
  }
  void flush() {
    if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size()) {
      throw AdminError(std::string("cannot write the export: ") + std::strerror(errno));
    }
    buf_.clear();
  }

 private:
  FILE* f_;
  std::string buf_;
};

}  // namespace

int64_t exportPunches(sqlite3* db, const std::string& path, const ExportQuery& query, FILE* out,
                      std::set<std::string>* serialsFound) {
  // Temporary tables in a file, whatever the build's default, and small page caches: memory
  // stays flat however many rows the span holds.
  exec(db, "PRAGMA temp_store = FILE; PRAGMA main.cache_size = -2048; PRAGMA temp.cache_size = -2048", path);
  exec(db, kSnapshotTable, path);
  const bool bySerial = !query.serials.empty();
  if (bySerial) {
    exec(db, "CREATE TEMP TABLE export_serials (sn TEXT PRIMARY KEY) WITHOUT ROWID", path);
    auto add = prepare(db, "INSERT OR IGNORE INTO temp.export_serials VALUES (?)", path);
    for (const auto& sn : query.serials) {
      sqlite3_bind_text(add.get(), 1, sn.data(), static_cast<int>(sn.size()), SQLITE_STATIC);
      if (const int rc = sqlite3_step(add.get()); rc != SQLITE_DONE) {
        throw AdminError(describeFailure(db, rc, path));
      }
      sqlite3_reset(add.get());
    }
  }
  {
    // One statement is one read transaction of the store file: the snapshot.
    auto snap = prepare(db, bySerial ? kSnapshotOfSerials : kSnapshot, path);
    sqlite3_bind_int64(snap.get(), 1, query.from);
    sqlite3_bind_int64(snap.get(), 2, query.to);
    if (const int rc = sqlite3_step(snap.get()); rc != SQLITE_DONE) {
      throw AdminError(describeFailure(db, rc, path));
    }
  }

  Output o(out);
  if (query.format == ExportFormat::kCsv) o.buf() += kExportCsvHeader;
  auto rows = prepare(db, kSorted, path);
  int64_t n = 0;
  int rc;
  while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
    sqlite3_stmt* s = rows.get();
    std::string& b = o.buf();
    const bool hasTime = sqlite3_column_type(s, 2) != SQLITE_NULL;
    const int64_t unix = sqlite3_column_int64(s, 2);
    if (bySerial && serialsFound) serialsFound->emplace(columnText(s, 0));
    if (query.format == ExportFormat::kCsv) {
      appendCsvField(b, columnText(s, 0));
      b += ',';
      appendCsvField(b, columnText(s, 1));
      b += ',';
      if (hasTime) b += std::to_string(unix);
      b += ',';
      std::string local(columnText(s, 3));
      local += ' ';
      local += columnText(s, 4);
      appendCsvField(b, local);
      b += "\r\n";
    } else {
      b += "{\"serial_number\":";
      api::appendJsonString(b, columnText(s, 0));
      b += ",\"employee_number\":";
      api::appendJsonString(b, columnText(s, 1));
      b += ",\"unix_time\":";
      api::appendJsonInt(b, unix);
      b += ",\"local_time\":";
      std::string local(columnText(s, 3));
      local += ' ';
      local += columnText(s, 4);
      api::appendJsonString(b, local);
      b += "}\n";
    }
    ++n;
    o.maybeFlush();
  }
  if (rc != SQLITE_DONE) throw AdminError(describeFailure(db, rc, path));
  o.flush();
  if (std::fflush(out) != 0) {
    throw AdminError(std::string("cannot write the export: ") + std::strerror(errno));
  }
  return n;
}

std::vector<std::string> unknownSerials(sqlite3* db, const std::string& path,
                                        const std::vector<std::string>& asked,
                                        const std::set<std::string>& found) {
  std::vector<std::string> unknown;
  std::set<std::string> seen;
  auto synced = prepare(db, "SELECT 1 FROM last_syncs WHERE serial_number = ?1 LIMIT 1", path);
  for (const auto& sn : asked) {
    if (found.count(sn) || !seen.insert(sn).second) continue;
    sqlite3_bind_text(synced.get(), 1, sn.data(), static_cast<int>(sn.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(synced.get());
    sqlite3_reset(synced.get());
    if (rc == SQLITE_DONE) unknown.push_back(sn);
    else if (rc != SQLITE_ROW) throw AdminError(describeFailure(db, rc, path));
  }
  return unknown;
}

}  // namespace velto::admin
