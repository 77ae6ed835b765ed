// The header of files SQLite itself wrote, decoded; and where a leaf's cell puts its payload
// at the edges of what fits on the page.
#include "store/file/file_format.h"

#include <gtest/gtest.h>

#include <string>

#include "store/sqlite/sqlite.h"
#include "support/temp_dir.h"

namespace velto::store {
namespace {

DbPtr openFile(const std::string& path) {
  sqlite3* raw = nullptr;
  sqlite3_open(path.c_str(), &raw);
  return DbPtr(raw);
}

void exec(sqlite3* db, const std::string& sql) {
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sql << ": " << sqlite3_errmsg(db);
}

std::optional<FileHeader> headerOf(sqlite3* db) {
  sqlite3_file* file = mainFile(db);
  return file != nullptr ? readHeader(file) : std::nullopt;
}

int pragma(sqlite3* db, const char* name) {
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(db, (std::string("PRAGMA ") + name).c_str(), -1, &raw, nullptr);
  StmtPtr stmt(raw);
  return sqlite3_step(raw) == SQLITE_ROW ? sqlite3_column_int(raw, 0) : -1;
}

TEST(FileHeader, DecodesWhatSqliteWrote) {
  testing::TempDir dir;
  const struct {
    int pageSize;
    bool wal;
  } kCases[] = {{4096, false}, {512, false}, {65536, false}, {8192, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pageSize);
    const std::string path = dir.file("h" + std::to_string(c.pageSize) + ".db");
    DbPtr db = openFile(path);
    exec(db.get(), "PRAGMA page_size = " + std::to_string(c.pageSize));
    if (c.wal) exec(db.get(), "PRAGMA journal_mode = WAL");
    exec(db.get(), "CREATE TABLE t (x)");
    exec(db.get(), "INSERT INTO t VALUES (zeroblob(3000))");
    if (c.wal) exec(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)");

    const std::optional<FileHeader> before = headerOf(db.get());
    ASSERT_TRUE(before);
    EXPECT_EQ(before->pageSize, static_cast<uint32_t>(c.pageSize));
    EXPECT_EQ(before->usableSize, before->pageSize);  // no bytes reserved by default
    EXPECT_EQ(before->wal, c.wal);
    EXPECT_EQ(before->schemaCookie, static_cast<uint32_t>(pragma(db.get(), "schema_version")));
    EXPECT_TRUE(before->pageCountHolds());
    EXPECT_EQ(before->pageCount, static_cast<uint32_t>(pragma(db.get(), "page_count")));
    if (c.wal) continue;

    // A write moves the change counter; a change of the schema moves the cookie too.
    exec(db.get(), "INSERT INTO t VALUES (1)");
    const std::optional<FileHeader> written = headerOf(db.get());
    ASSERT_TRUE(written);
    EXPECT_EQ(written->changeCounter, before->changeCounter + 1);
    EXPECT_EQ(written->schemaCookie, before->schemaCookie);
    exec(db.get(), "CREATE TABLE u (y)");
    const std::optional<FileHeader> altered = headerOf(db.get());
    ASSERT_TRUE(altered);
    EXPECT_EQ(altered->changeCounter, before->changeCounter + 2);
    EXPECT_EQ(altered->schemaCookie, before->schemaCookie + 1);
  }
}

TEST(FileHeader, PageSizeFieldOfOneMeans65536AndReservedBytesShrinkThePage) {
  unsigned char bytes[FileHeader::kSize] = {};
  bytes[16] = 0x00;
  bytes[17] = 0x01;
  bytes[20] = 32;
  bytes[24] = 0x01;  // change counter 0x01000002
  bytes[27] = 0x02;
  bytes[31] = 9;  // page count 9, valid for change counter 0x01000001: stale
  bytes[92] = 0x01;
  bytes[95] = 0x01;
  const FileHeader h = FileHeader::decode(bytes);
  EXPECT_EQ(h.pageSize, 65536u);
  EXPECT_EQ(h.usableSize, 65536u - 32);
  EXPECT_EQ(h.changeCounter, 0x01000002u);
  EXPECT_EQ(h.pageCount, 9u);
  EXPECT_FALSE(h.pageCountHolds());
  EXPECT_FALSE(h.wal);
}

TEST(FileHeader, AnEmptyFileHasNone) {
  testing::TempDir dir;
  DbPtr db = openFile(dir.file("empty.db"));
  sqlite3_file* file = mainFile(db.get());
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(readHeader(file));
}

// The payload split at the edges of what fits on the leaf, for the usable sizes of 512- and
// 4096-byte pages (4061 and 477 bytes at most stay local; 489 and 39 at least).
TEST(LeafCellPayload, SplitsAtTheFileFormatsBounds) {
  const struct {
    uint32_t usable;
    uint64_t payload;
    uint64_t local;
    uint64_t overflowPages;
  } kCases[] = {
      {4096, 0, 0, 0},           {4096, 4061, 4061, 0},
      {4096, 4062, 489, 1},      {4096, 489 + 4092, 489, 1},
      {4096, 489 + 4093, 490, 1}, {4096, 10000, 1816, 2},
      {512, 477, 477, 0},         {512, 478, 39, 1},
      {512, 39 + 508 * 3, 39, 3}, {512, 40 + 508 * 3, 40, 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.usable) + " " + std::to_string(c.payload));
    const btree::CellPayload cell = btree::leafCellPayload(c.payload, c.usable);
    EXPECT_EQ(cell.local, c.local);
    EXPECT_EQ(cell.overflowPages, c.overflowPages);
  }
}

}  // namespace
}  // namespace velto::store
