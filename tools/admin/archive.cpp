// Archive: batches of rows moved from adms.db to the archive in one two-file transaction.
#include "archive.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <string>
#include <string_view>
#include <vector>

#include "archive_count.h"
#include "move_plan.h"
#include "store/sqlite/sqlite.h"
#include "store/sqlite/statements.h"
#include "store_file.h"

namespace velto::admin {
namespace {

// velto's schema, from velto's own statements (SQLite keeps their text as written).
std::string archiveSchema() {
  std::string sql;
  for (std::string_view statement :
       {store::sql::kCreateRecords, store::sql::kCreateRecordsDeletedAtIndex,
        store::sql::kCreateLastSyncs}) {
    sql.append(statement).append(";");
  }
  return sql;
}

// The pre-pass that cuts the move into batches, range by range of rowids (forEachIdRange),
// each a read of its own: the file is never held for a whole-table scan, and no batch scans
// beyond its own rowid range.
constexpr std::string_view kIdsToMove =
    "SELECT id FROM main.records NOT INDEXED WHERE id > ?1 AND id <= ?2 AND "
    "record_unix_time < ?3 ORDER BY id";
constexpr std::string_view kBatchCount =
    "SELECT count(*) FROM main.records WHERE id > ?1 AND id <= ?2 AND record_unix_time < ?3";
// The batch's rows whose id the archive already holds (for another row: velto gives ids
// again once the largest are gone); they get new ids, the others keep theirs.
constexpr std::string_view kFindClashes =
    "INSERT INTO temp.archive_clash SELECT m.id FROM main.records m WHERE m.id > ?1 AND "
    "m.id <= ?2 AND m.record_unix_time < ?3 AND EXISTS (SELECT 1 FROM archive.records a "
    "WHERE a.id = m.id)";
constexpr std::string_view kCopyKeepingIds =
    "INSERT INTO archive.records (id, created_at, updated_at, deleted_at, serial_number, "
    "record_employee_number, record_date, record_time, record_unix_time) "
    "SELECT id, created_at, updated_at, deleted_at, serial_number, record_employee_number, "
    "record_date, record_time, record_unix_time FROM main.records WHERE id > ?1 AND id <= ?2 "
    "AND record_unix_time < ?3 AND id NOT IN temp.archive_clash";
// After the rows above: the new ids lie above every id in the archive.
constexpr std::string_view kCopyNewIds =
    "INSERT INTO archive.records (created_at, updated_at, deleted_at, serial_number, "
    "record_employee_number, record_date, record_time, record_unix_time) "
    "SELECT created_at, updated_at, deleted_at, serial_number, record_employee_number, "
    "record_date, record_time, record_unix_time FROM main.records WHERE id > ?1 AND id <= ?2 "
    "AND record_unix_time < ?3 AND id IN temp.archive_clash ORDER BY id";
// The check before the delete: the batch's rows, every column but id, less the rows the
// archive holds in the batch's id range and above its largest id from before the copy (where
// rows given a new id went). EXCEPT compares NULLs as equal; the count of copied rows is
// checked apart, so this finds any row whose copy is missing or differs.
constexpr std::string_view kMissing =
    "SELECT count(*) FROM (SELECT created_at, updated_at, deleted_at, serial_number, "
    "record_employee_number, record_date, record_time, record_unix_time FROM main.records "
    "WHERE id > ?1 AND id <= ?2 AND record_unix_time < ?3 EXCEPT SELECT * FROM ("
    "SELECT created_at, updated_at, deleted_at, serial_number, record_employee_number, "
    "record_date, record_time, record_unix_time FROM archive.records WHERE id > ?1 AND id <= ?2 "
    "UNION ALL SELECT created_at, updated_at, deleted_at, serial_number, record_employee_number, "
    "record_date, record_time, record_unix_time FROM archive.records WHERE id > max(?2, ?4)))";
constexpr std::string_view kDelete =
    "DELETE FROM main.records WHERE id > ?1 AND id <= ?2 AND record_unix_time < ?3";

int64_t scalar(sqlite3* db, sqlite3_stmt* stmt, const std::string& path) {
  const int rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW) throw AdminError(describeFailure(db, rc, path));
  const int64_t v = sqlite3_column_int64(stmt, 0);
  sqlite3_reset(stmt);
  return v;
}

void run(sqlite3* db, sqlite3_stmt* stmt, const std::string& path) {
  const int rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE) throw AdminError(describeFailure(db, rc, path));  // before the reset
  sqlite3_reset(stmt);                                                      // clears the text
}

void bindRange(sqlite3_stmt* s, int64_t lo, int64_t hi, int64_t before) {
  sqlite3_bind_int64(s, 1, lo);
  sqlite3_bind_int64(s, 2, hi);
  sqlite3_bind_int64(s, 3, before);
}

std::string journalMode(sqlite3* db, const char* schema, const std::string& path) {
  auto stmt = prepare(db, std::string("PRAGMA ") + schema + ".journal_mode", path);
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return "";
  return std::string(columnText(stmt.get(), 0));
}

// Creates the archive with velto's schema when it is missing or empty, on a connection of
// its own (an attached file opens with the store's flags, which do not create files).
void createArchive(const std::string& archivePath) {
  struct stat st {};
  if (::stat(archivePath.c_str(), &st) == 0 && st.st_size > 0) return;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(archivePath.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  store::DbPtr db(raw);
  if (rc != SQLITE_OK) throw AdminError(describeFailure(raw, rc, archivePath));
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  store::Transaction tx(raw);
  if (const int brc = tx.begin("BEGIN IMMEDIATE"); brc != SQLITE_OK) {
    throw AdminError(describeFailure(raw, brc, archivePath));
  }
  // Another run may have created it meanwhile.
  auto tables = prepare(raw, "SELECT count(*) FROM sqlite_master", archivePath);
  if (sqlite3_step(tables.get()) == SQLITE_ROW && sqlite3_column_int64(tables.get(), 0) > 0) return;
  tables.reset();
  exec(raw, archiveSchema().c_str(), archivePath);
  if (const int crc = tx.commit(); crc != SQLITE_OK) {
    throw AdminError(describeFailure(raw, crc, archivePath));
  }
}

// Attaches the archive, created or checked, and makes sure SQLite can commit both at once.
void attachArchive(sqlite3* db, const std::string& dbPath, const std::string& archivePath) {
  createArchive(archivePath);
  auto attach = prepare(db, "ATTACH DATABASE ?1 AS archive", archivePath);
  sqlite3_bind_text(attach.get(), 1, archivePath.c_str(), -1, SQLITE_TRANSIENT);
  run(db, attach.get(), archivePath);
  {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(
        db,
        "SELECT id, created_at, updated_at, deleted_at, serial_number, record_employee_number, "
        "record_date, record_time, record_unix_time FROM archive.records LIMIT 0",
        -1, &raw, nullptr);
    store::StmtPtr check(raw);
    if (rc == SQLITE_ERROR) {
      throw AdminError(archivePath + " is not a velto store (no records table with velto's columns)");
    }
    if (rc != SQLITE_OK) throw AdminError(describeFailure(db, rc, archivePath));
  }
  for (const auto& [schema, path] : {std::pair{"main", dbPath}, std::pair{"archive", archivePath}}) {
    const std::string mode = journalMode(db, schema, path);
    if (mode != "delete" && mode != "truncate" && mode != "persist") {
      throw AdminError(path + " is in journal mode '" + mode +
                       "': archive needs a rollback journal to commit both files at once");
    }
  }
  // Both files synced at each commit: the move is as durable as velto's own writes or more.
  exec(db, "PRAGMA main.synchronous = FULL; PRAGMA archive.synchronous = FULL", dbPath);
  exec(db, "CREATE TEMP TABLE archive_clash (id INTEGER PRIMARY KEY)", dbPath);
}

// The last id of each batch of `batchRows` rows to move, in id order, and how many rows
// they hold. Rows stored after this pass (velto's new punches) are left for the next run.
std::vector<int64_t> batchEnds(sqlite3* db, const std::string& path, int64_t before,
                               int64_t batchRows, int64_t& count) {
  std::vector<int64_t> ends;
  auto ids = prepare(db, kIdsToMove, path);
  int64_t lastId = 0;
  count = 0;
  forEachIdRange(db, path, [&](int64_t lo, int64_t hi) {
    sqlite3_bind_int64(ids.get(), 1, lo);
    sqlite3_bind_int64(ids.get(), 2, hi);
    sqlite3_bind_int64(ids.get(), 3, before);
    int rc;
    while ((rc = sqlite3_step(ids.get())) == SQLITE_ROW) {
      lastId = sqlite3_column_int64(ids.get(), 0);
      if (++count % batchRows == 0) ends.push_back(lastId);
    }
    sqlite3_reset(ids.get());
    if (rc != SQLITE_DONE) throw AdminError(describeFailure(db, rc, path));
  });
  if (count % batchRows != 0) ends.push_back(lastId);
  return ends;
}

}  // namespace

ArchiveResult archivePunches(sqlite3* db, const std::string& dbPath, const ArchiveRequest& request,
                             const std::function<void(const ArchiveResult&)>& progress) {
  attachArchive(db, dbPath, request.archivePath);
  auto count = prepare(db, kBatchCount, dbPath);
  auto findClashes = prepare(db, kFindClashes, dbPath);
  auto copyKeeping = prepare(db, kCopyKeepingIds, dbPath);
  auto copyNew = prepare(db, kCopyNewIds, dbPath);
  auto clearClashes = prepare(db, "DELETE FROM temp.archive_clash", dbPath);
  auto missing = prepare(db, kMissing, dbPath);
  auto remove = prepare(db, kDelete, dbPath);
  auto maxArchiveId = prepare(db, "SELECT coalesce(max(id), 0) FROM archive.records", dbPath);

  // The count of punches ever moved, for the alert on vanished punches (archive_count.h).
  std::optional<int64_t> counted = readArchiveCount(dbPath);
  if (!counted) {
    throw AdminError(archiveCountPath(dbPath) +
                     " does not hold a count of archived punches; remove it to start at 0");
  }
  int64_t archivedTotal = *counted;
  ArchiveResult result;
  const std::vector<int64_t> ends =
      batchEnds(db, dbPath, request.before, request.batchRows, result.planned);
  if (progress) progress(result);
  int64_t lo = INT64_MIN;
  using Clock = std::chrono::steady_clock;
  for (size_t batch = 0; batch < ends.size(); ++batch) {
    const int64_t hi = ends[batch];
    const Clock::time_point began = Clock::now();
    store::Transaction tx(db);
    // IMMEDIATE: both files' write locks first, so the batch cannot change under the checks.
    if (const int rc = tx.begin("BEGIN IMMEDIATE"); rc != SQLITE_OK) {
      throw AdminError(describeFailure(db, rc, dbPath));
    }
    bindRange(count.get(), lo, hi, request.before);
    const int64_t rows = scalar(db, count.get(), dbPath);
    if (rows == 0) {  // another program took them meanwhile; the transaction rolls back
      lo = hi;
      continue;
    }
    const int64_t archiveMax = scalar(db, maxArchiveId.get(), request.archivePath);

    run(db, clearClashes.get(), dbPath);
    bindRange(findClashes.get(), lo, hi, request.before);
    run(db, findClashes.get(), dbPath);
    bindRange(copyKeeping.get(), lo, hi, request.before);
    run(db, copyKeeping.get(), request.archivePath);
    int64_t copied = sqlite3_changes64(db);
    bindRange(copyNew.get(), lo, hi, request.before);
    run(db, copyNew.get(), request.archivePath);
    copied += sqlite3_changes64(db);
    if (copied != rows) {
      throw AdminError("archive: " + std::to_string(copied) + " rows copied of " +
                       std::to_string(rows) + "; nothing of this batch was moved");
    }
    bindRange(missing.get(), lo, hi, request.before);
    sqlite3_bind_int64(missing.get(), 4, archiveMax);
    if (const int64_t lost = scalar(db, missing.get(), request.archivePath); lost != 0) {
      throw AdminError("archive: " + std::to_string(lost) +
                       " rows differ from their copies in " + request.archivePath +
                       "; nothing of this batch was moved");
    }
    bindRange(remove.get(), lo, hi, request.before);
    run(db, remove.get(), dbPath);
    if (sqlite3_changes64(db) != rows) {
      throw AdminError("archive: the batch changed while it was moved; nothing of it was moved");
    }
    writeArchiveCount(dbPath, archivedTotal + rows);  // before the commit: see archive_count.h
    if (const int crc = tx.commit(); crc != SQLITE_OK) {
      const std::string failure = describeFailure(db, crc, dbPath);
      try {
        writeArchiveCount(dbPath, archivedTotal);
      } catch (const AdminError&) {  // the commit's failure is the one to report
      }
      throw AdminError(failure);
    }
    archivedTotal += rows;
    result.moved += rows;
    ++result.transactions;
    if (progress) progress(result);
    lo = hi;
    if (batch + 1 < ends.size()) {
      const double held = std::chrono::duration<double>(Clock::now() - began).count();
      const double wait = std::max(request.minPause, held * (1 / request.share - 1));
      if (wait > 0) {
        if (request.pause) request.pause(wait);
        else std::this_thread::sleep_for(std::chrono::duration<double>(wait));
      }
    }
  }
  return result;
}

}  // namespace velto::admin
