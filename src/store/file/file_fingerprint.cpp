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

}  // namespace

std::optional<FileFingerprint> fingerprintFile(sqlite3* db, const PageHasher& hasher,
                                               const WalkPacing& pacing,
                                               std::span<sqlite3* const> helpers) {
  sqlite3_file* file = mainFile(db);
  if (file == nullptr) return std::nullopt;
  const std::optional<FileHeader> header = readHeader(file);
  if (!header || header->wal) return std::nullopt;
  const PageGeometry geometry = geometryOf(*header, file);
  const PageReader read = readerOf(file, geometry.pageSize);
  uint32_t counter = header->changeCounter;  // of the snapshot read now
  WalkPacing paced = pacing;
  if (pacing.pause) {
    paced.pause = [&] {
      if (!pacing.pause()) return false;
      const std::optional<FileState> now = readFileState(db);
      if (now) counter = now->changeCounter;
      return now.has_value();
    };
  }
  HelperReads crew(helpers, geometry.pageSize, counter);
  const std::optional<uint32_t> recordsRoot = rootPageOf(db, "records");
  if (!recordsRoot) return std::nullopt;
  std::optional<TableFingerprint> records =
      fingerprintTable(read, geometry, *recordsRoot, hasher, paced, crew.helpers());
  if (!records) return std::nullopt;
  // The rest as the transaction of the last piece holds it (the same as the first when the
  // walk never paused). The pauses vouched for the records' pages; the layout must be the
  // same all along.
  const std::optional<FileHeader> last = readHeader(file);
  if (!last || last->wal || last->pageSize != header->pageSize ||
      last->usableSize != header->usableSize || last->schemaCookie != header->schemaCookie) {
    return std::nullopt;
  }
  FileFingerprint out;
  out.changeCounter = last->changeCounter;
  out.schemaCookie = last->schemaCookie;
  out.pageSize = last->pageSize;
  out.usableSize = last->usableSize;
  out.records = std::move(*records);
  if (const std::optional<uint32_t> root = rootPageOf(db, "last_syncs")) {
    out.lastSyncs = fingerprintTable(read, geometryOf(*last, file), *root, hasher);
    if (!out.lastSyncs) return std::nullopt;
  }
  return out;
}

}  // namespace velto::store
