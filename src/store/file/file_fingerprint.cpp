// Fingerprinting the two tables of the file inside a connection's read transaction, with
// helper connections reading leaves beside it.
#include "store/file/file_fingerprint.h"

#include <string>
#include <vector>

#include "store/file/file_format.h"
#include "store/file/file_state.h"
#include "store/sqlite/sqlite.h"

namespace velto::store {
namespace {

std::optional<uint32_t> rootPageOf(sqlite3* db, const char* table) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_schema WHERE type = 'table' AND name = ?",
                         -1, &raw, nullptr) != SQLITE_OK) {
    return std::nullopt;
  }
  StmtPtr stmt(raw);
  sqlite3_bind_text(raw, 1, table, -1, SQLITE_STATIC);
  if (sqlite3_step(raw) != SQLITE_ROW || sqlite3_column_type(raw, 0) != SQLITE_INTEGER) {
    return std::nullopt;
  }
  const int64_t root = sqlite3_column_int64(raw, 0);
  if (root <= 0 || root > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(root);
}

// The file's page layout from its header. The page count comes from the header when it
// holds, else from the file's size.
PageGeometry geometryOf(const FileHeader& header, sqlite3_file* file) {
  PageGeometry g;
  g.pageSize = header.pageSize;
  g.usableSize = header.usableSize;
  sqlite3_int64 bytes = 0;
  if (header.pageCountHolds()) {
    g.pageCount = header.pageCount;
  } else if (g.pageSize != 0 && file->pMethods->xFileSize(file, &bytes) == SQLITE_OK) {
    g.pageCount = static_cast<uint32_t>(bytes / g.pageSize);
  }
  return g;
}

PageReader readerOf(sqlite3_file* file, uint32_t pageSize) {
  return [file, pageSize](uint32_t first, uint32_t count, unsigned char* out) {
    return file->pMethods->xRead(file, out, static_cast<int>(pageSize * count),
                                 static_cast<sqlite3_int64>(first - 1) * pageSize) == SQLITE_OK;
  };
}

// The helpers of a walk over `db`'s snapshot: each reads in a transaction of its own per
// round, which must show the counter `db`'s shows (`expected`, read again after each pause).
class HelperReads {
 public:
  HelperReads(std::span<sqlite3* const> dbs, uint32_t pageSize, const uint32_t& expected)
      : expected_(expected) {
    for (sqlite3* db : dbs) {
      if (sqlite3_file* file = mainFile(db)) crew_.push_back({db, readerOf(file, pageSize)});
    }
  }

  WalkHelpers helpers() {
    WalkHelpers out;
    out.count = static_cast<unsigned>(crew_.size());
    out.begin = [this](unsigned i) -> const PageReader* {
      if (beginRead(crew_[i].db) != SQLITE_OK) return nullptr;
      const std::optional<FileState> seen = readFileState(crew_[i].db);
      return seen && !seen->wal && seen->changeCounter == expected_ ? &crew_[i].read : nullptr;
    };
    out.end = [this](unsigned i) { sqlite3_exec(crew_[i].db, "COMMIT", nullptr, nullptr, nullptr); };
    return out;
  }

 private:
  struct Helper {
    sqlite3* db;
    PageReader read;
  };
  const uint32_t& expected_;
  std::vector<Helper> crew_;
};

// `pacing`, whose pauses also read the change counter of `db`'s new transaction into
// `counter` (the helpers' snapshots must show it); a pause whose counter cannot be read
// gives up.
WalkPacing followingCounter(const WalkPacing& pacing, sqlite3* db, uint32_t& counter) {
  WalkPacing paced = pacing;
  if (pacing.pause) {
    paced.pause = [&pacing, db, &counter] {
      if (!pacing.pause()) return false;
      const std::optional<FileState> now = readFileState(db);
      if (now) counter = now->changeCounter;
      return now.has_value();
    };
  }
  return paced;
}

// The fingerprint of `records` as `db`'s transactions show it, its pages laid out as
// `header` (of the first) says; `pacing` and `helpers` as fingerprintFile's.
std::optional<TableFingerprint> fingerprintRecords(sqlite3* db, sqlite3_file* file,
                                                   const FileHeader& header,
                                                   const PageHasher& hasher,
                                                   const WalkPacing& pacing,
                                                   std::span<sqlite3* const> helpers) {
  const PageGeometry geometry = geometryOf(header, file);
  const PageReader read = readerOf(file, geometry.pageSize);
  uint32_t counter = header.changeCounter;  // of the snapshot read now
  const WalkPacing paced = followingCounter(pacing, db, counter);
  HelperReads crew(helpers, geometry.pageSize, counter);
  const std::optional<uint32_t> root = rootPageOf(db, "records");
  if (!root) return std::nullopt;
  return fingerprintTable(read, geometry, *root, hasher, paced, crew.helpers());
}

// Whether the pages are laid out, and the schema is, as when the walk began.
bool sameLayout(const FileHeader& first, const FileHeader& last) {
  return last.pageSize == first.pageSize && last.usableSize == first.usableSize &&
         last.schemaCookie == first.schemaCookie;
}

FileFingerprint fingerprintOf(const FileHeader& header, TableFingerprint records) {
  FileFingerprint print;
  print.changeCounter = header.changeCounter;
  print.schemaCookie = header.schemaCookie;
  print.pageSize = header.pageSize;
  print.usableSize = header.usableSize;
  print.records = std::move(records);
  return print;
}

// Adds the fingerprint of `last_syncs` to `print` when the file has the table; false when
// its pages cannot be read or are not well-formed.
bool addLastSyncs(sqlite3* db, sqlite3_file* file, const FileHeader& header,
                  const PageHasher& hasher, FileFingerprint& print) {
  const std::optional<uint32_t> root = rootPageOf(db, "last_syncs");
  if (!root) return true;
  const PageGeometry geometry = geometryOf(header, file);
  print.lastSyncs = fingerprintTable(readerOf(file, geometry.pageSize), geometry, *root, hasher);
  return print.lastSyncs.has_value();
}

}  // namespace

std::optional<FileFingerprint> fingerprintFile(sqlite3* db, const PageHasher& hasher,
                                               const WalkPacing& pacing,
                                               std::span<sqlite3* const> helpers) {
  sqlite3_file* file = mainFile(db);
  if (file == nullptr) return std::nullopt;
  const std::optional<FileHeader> first = readHeader(file);
  if (!first || first->wal) return std::nullopt;
  std::optional<TableFingerprint> records =
      fingerprintRecords(db, file, *first, hasher, pacing, helpers);
  if (!records) return std::nullopt;
  // The rest as the transaction of the last piece holds it (the same as the first when the
  // walk never paused). The pauses vouched for the records' pages; the layout must be the
  // same all along.
  const std::optional<FileHeader> last = readHeader(file);
  if (!last || last->wal || !sameLayout(*first, *last)) return std::nullopt;
  FileFingerprint print = fingerprintOf(*last, std::move(*records));
  if (!addLastSyncs(db, file, *last, hasher, print)) return std::nullopt;
  return print;
}

}  // namespace velto::store
