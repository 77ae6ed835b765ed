// The /records reply when it is large or when reading the store fails part-way.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "api/records_api.h"
#include "api/records_fixture.h"
#include "api/spool.h"

namespace velto::api::test {
namespace {

TEST_F(RecordsApiTest, ReadFailureBeforeAnythingWasSentGives503) {
  // Rows big enough to spread the table over many pages; then one page in the middle is
  // damaged on disk, so the statement starts but fails while reading rows.
  std::vector<store::Punch> punches;
  for (int i = 0; i < 40; ++i) {
    punches.push_back(store::Punch{std::string(1000, 'e') + std::to_string(i), "d", "t", i});
  }
  std::vector<bool> duplicate;
  ASSERT_TRUE(db_->storeNewPunches("A", punches, duplicate).isOk());
  int64_t page = 0, pageSize = 0;
  {
    RawDb raw(path_);
    page = raw.queryInt(
        "SELECT pageno FROM dbstat WHERE name = 'records' AND pagetype = 'leaf' "
        "ORDER BY pageno LIMIT 1 OFFSET 4");
    pageSize = raw.queryInt("PRAGMA page_size");
  }
  ASSERT_GT(page, 1);
  {
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((page - 1) * pageSize);
    const std::string junk(16, '\xff');  // no valid page type
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    // Bump the file change counter so that pooled connections drop their cached pages.
    char counter[4];
    f.seekg(24);
    f.read(counter, 4);
    counter[3] = static_cast<char>(counter[3] + 1);
    f.seekp(24);
    f.write(counter, 4);
    ASSERT_TRUE(f.good());
  }
  const FakeResponse res = get("from=0&to=100&sn=A");
  EXPECT_EQ(res.status(), 503);
  EXPECT_EQ(res.body(), kReadFailed);
  EXPECT_EQ(res.headers().values("Content-Type"),
            std::vector<std::string_view>{"application/json"});
}

TEST_F(RecordsApiTest, LargeReplyIsStreamedInSeveralWrites) {
  std::vector<store::Punch> punches;
  for (int i = 199; i >= 0; --i) {
    punches.push_back(
        store::Punch{std::string(300, 'e') + std::to_string(i), "2022-10-26", "15:03:05", i});
  }
  std::vector<bool> duplicate;
  ASSERT_TRUE(db_->storeNewPunches("A", punches, duplicate).isOk());

  const FakeResponse res = get("from=0&to=1000&sn=A");
  EXPECT_EQ(res.status(), 200);
  EXPECT_TRUE(res.headerSent());
  ASSERT_GE(res.writes().size(), 2u);
  for (size_t i = 0; i + 1 < res.writes().size(); ++i) {
    EXPECT_EQ(res.writes()[i], 64u * 1024) << i;
  }
  std::vector<int64_t> want;
  for (int64_t i = 0; i < 200; ++i) want.push_back(i);
  EXPECT_EQ(unixTimesIn(res.body()), want);
  EXPECT_TRUE(res.body().starts_with("[{\"ID\":"));
  EXPECT_TRUE(res.body().ends_with("}]\n"));
  EXPECT_EQ(countOf(res.body(), "},{"), 199u);
}

// Read failures at chosen points, through a scan that fails on cue.
RecordScan failingScan(int visits, size_t employeeLength) {
  return [=](const std::function<void(const store::Record&)>& visit,
             const std::function<void()>&) {
    store::Record r;
    r.RecordEmployeeNumber = std::string(employeeLength, 'e');
    for (int i = 0; i < visits; ++i) {
      r.RecordUnixTime = i;
      visit(r);
    }
    return store::Store::ScanEnd::kFailed;
  };
}

TEST(RecordsReply, ReadFailureBeforeStreamingDiscardsTheBufferedRows) {
  FakeResponse res;
  writeRecordsReply(res, failingScan(20, 100));
  EXPECT_EQ(res.status(), 503);
  EXPECT_EQ(res.body(), kReadFailed);
}

TEST(RecordsReply, ReadFailureAfterMoreRowsThanFitInMemoryStillGives503) {
  FakeResponse res;
  writeRecordsReply(res, failingScan(5000, 300));  // about 2 MiB: spooled to a file
  EXPECT_FALSE(res.headerSent() && res.status() == 200);
  EXPECT_EQ(res.status(), 503);
  EXPECT_EQ(res.body(), kReadFailed);
}

// A scan that starts again (the store read its slices across a change by another
// program) replies with the rows of the second pass only, also after the first had
// spilled to the file.
TEST(RecordsReply, AScanThatStartsAgainRepliesWithItsSecondPassOnly) {
  store::Record kept;
  kept.RecordEmployeeNumber = "7";
  kept.RecordUnixTime = 42;
  FakeResponse alone;
  writeRecordsReply(alone, [&](const std::function<void(const store::Record&)>& visit,
                               const std::function<void()>&) {
    visit(kept);
    return store::Store::ScanEnd::kComplete;
  });
  ASSERT_EQ(alone.status(), 200);
  for (int firstPass : {3, 5000}) {  // 5000 rows of 300 bytes: spilled to the file
    SCOPED_TRACE(firstPass);
    FakeResponse res;
    writeRecordsReply(res, [&](const std::function<void(const store::Record&)>& visit,
                               const std::function<void()>& restart) {
      store::Record r;
      r.RecordEmployeeNumber = std::string(300, 'x');
      for (int i = 0; i < firstPass; ++i) visit(r);
      restart();
      visit(kept);
      return store::Store::ScanEnd::kComplete;
    });
    EXPECT_EQ(res.status(), 200);
    EXPECT_EQ(res.body(), alone.body());
  }
}

TEST(Spool, GivesBackEveryByteFromMemoryAndFile) {
  Spool spool(1000);
  std::string want;
  for (int i = 0; i < 500; ++i) {
    const std::string part = "record " + std::to_string(i) + ";";
    spool.buffer() += part;
    want += part;
    spool.flushIfFull();
  }
  EXPECT_TRUE(spool.spilled());
  EXPECT_TRUE(spool.status().isOk());
  FakeResponse res;
  EXPECT_TRUE(spool.sendTo(res));
  EXPECT_EQ(res.body(), want);
}

}  // namespace
}  // namespace velto::api::test
