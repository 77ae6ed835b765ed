// The header as committed on disk, read without a transaction: the counter a transaction
// would see, commits only (never a write in progress), who holds the write lock, and
// files it cannot vouch for.
#include "store/file/committed_header.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

#include "store/store_fixture.h"

namespace velto::store {
namespace {

// The counter a read transaction of another connection sees.
uint32_t counterInTransaction(const std::string& path) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  DbPtr db(raw);
  ReadSnapshot snapshot(raw);
  EXPECT_EQ(snapshot.begin(), SQLITE_OK);
  const std::optional<FileState> state = readFileState(raw);
  EXPECT_TRUE(state);
  return state ? state->changeCounter : 0;
}

TEST(CommittedHeader, ReadsTheCommittedCounterAndWhoHoldsTheWriteLock) {
  TempDir dir;
  const std::string path = dir.path() + "/adms.db";
  RawDb other(path);
  other.exec("CREATE TABLE t (x)");
  auto header = CommittedHeader::open(path);
  ASSERT_NE(header, nullptr);

  CommittedHeader::Reading idle = header->read();
  ASSERT_TRUE(idle.state);
  EXPECT_FALSE(idle.writeLocked);
  EXPECT_FALSE(idle.state->wal);
  const uint32_t before = idle.state->changeCounter;
  EXPECT_EQ(before, counterInTransaction(path));

  // A write under way: the lock shows, its change does not until the commit.
  other.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)");
  CommittedHeader::Reading writing = header->read();
  ASSERT_TRUE(writing.state);
  EXPECT_TRUE(writing.writeLocked);
  EXPECT_EQ(writing.state->changeCounter, before);
  other.exec("COMMIT");

  CommittedHeader::Reading committed = header->read();
  ASSERT_TRUE(committed.state);
  EXPECT_FALSE(committed.writeLocked);
  EXPECT_EQ(committed.state->changeCounter, before + 1);
  EXPECT_EQ(committed.state->changeCounter, counterInTransaction(path));
}

// More readers at once than it has handles: every one of them gets the same reading.
TEST(CommittedHeader, ReadersAtOnceAllReadTheSameHeader) {
  TempDir dir;
  const std::string path = dir.path() + "/adms.db";
  RawDb other(path);
  other.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)");
  auto header = CommittedHeader::open(path);
  ASSERT_NE(header, nullptr);
  const uint32_t counter = counterInTransaction(path);
  std::vector<int> wrong(16, 0);
  std::vector<std::thread> readers;
  for (size_t r = 0; r < wrong.size(); ++r) {
    readers.emplace_back([&, r] {
      for (int i = 0; i < 200; ++i) {
        const CommittedHeader::Reading reading = header->read();
        if (!reading.state || reading.state->changeCounter != counter || reading.writeLocked) {
          ++wrong[r];
        }
      }
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong, std::vector<int>(16, 0));
}

TEST(CommittedHeader, FilesItCannotVouchForSaySo) {
  TempDir dir;
  // Nothing to open: readers then take the transaction's way.
  EXPECT_EQ(CommittedHeader::open(dir.path() + "/missing/adms.db"), nullptr);
  // An empty file opens, and has no header to read.
  const std::string empty = dir.path() + "/empty.db";
  std::ofstream(empty).close();
  auto header = CommittedHeader::open(empty);
  ASSERT_NE(header, nullptr);
  EXPECT_FALSE(header->read().state);
  // A write-ahead log: the counter does not move per transaction.
  const std::string wal = dir.path() + "/wal.db";
  RawDb other(wal);
  other.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x)");
  header = CommittedHeader::open(wal);
  ASSERT_NE(header, nullptr);
  ASSERT_TRUE(header->read().state);
  EXPECT_TRUE(header->read().state->wal);
}

}  // namespace
}  // namespace velto::store
