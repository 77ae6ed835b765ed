// The change feed against a store velto writes: every punch once, late deliveries and soft
// deletions included, and cursors it can no longer honour refused.
#include <map>

#include "change_feed.h"

#include "web_fixture.h"

namespace velto::web::testing {
namespace {

class FeedTest : public WebFixture {
 protected:
  struct Read {
    std::vector<int64_t> stored, deleted;
    std::string cursor;
  };
  // Reads the feed from `cursor` until it gives the cursor back unchanged, `limit` at a time.
  Read readAll(std::string cursor, int limit = 2) {
    Read out;
    for (int i = 0; i < 100; ++i) {
      const auto reply = get("/api/v1/feed?limit=" + std::to_string(limit) +
                             (cursor.empty() ? "" : "&cursor=" + cursor));
      EXPECT_EQ(reply.status, 200) << reply.body;
      if (reply.status != 200) break;
      std::smatch m;
      const std::regex change("\\{\"kind\":\"(stored|deleted)\",\"id\":([0-9]+)");
      for (auto it = std::sregex_iterator(reply.body.begin(), reply.body.end(), change);
           it != std::sregex_iterator(); ++it) {
        ((*it)[1] == "stored" ? out.stored : out.deleted).push_back(std::stoll((*it)[2]));
      }
      const std::string next = text(reply.body, "cursor");
      if (next == cursor) break;
      cursor = next;
    }
    out.cursor = cursor;
    return out;
  }
  std::vector<int64_t> ids(const std::string& where) {
    std::vector<int64_t> out;
    for (const auto& row : app_.query("SELECT id FROM records WHERE " + where + " ORDER BY id")) {
      out.push_back(std::stoll(row));
    }
    return out;
  }
};

TEST_F(FeedTest, GivesEveryPunchOnceWithLateDeliveriesAndTellsSoftDeletionsOfPunchesGiven) {
  upload("A", "1\t2027-01-03 08:00:00\n2\t2027-01-03 08:01:00\n3\t2027-01-03 08:02:00\n");
  const Read first = readAll("");
  EXPECT_EQ(first.stored, ids("1"));
  EXPECT_TRUE(first.deleted.empty());

  // A terminal that was offline for three days delivers old punches; another program
  // soft-deletes one punch the client has and one it has not been given yet.
  upload("B", "7\t2026-12-31 08:00:00\n8\t2026-12-31 17:00:00\n");
  upload("A", "1\t2027-01-03 12:00:00\n");
  const int64_t unread = ids("serial_number = 'B'").front();
  app_.exec("UPDATE records SET deleted_at = '2027-01-03 12:30:00+00:00' WHERE id IN (2, " +
            std::to_string(unread) + ")");

  const Read second = readAll(first.cursor);
  EXPECT_EQ(second.stored, ids("id > 3 AND deleted_at IS NULL"));
  EXPECT_EQ(second.deleted, std::vector<int64_t>{2});

  // Nothing is given twice, and a caught-up cursor stays as it is.
  const Read third = readAll(second.cursor);
  EXPECT_TRUE(third.stored.empty());
  EXPECT_TRUE(third.deleted.empty());
  EXPECT_EQ(third.cursor, second.cursor);
}

TEST_F(FeedTest, ANewClientIsToldNoDeletionOfPunchesItNeverHad) {
  upload("A", "1\t2027-01-03 08:00:00\n2\t2027-01-03 08:01:00\n");
  app_.exec("UPDATE records SET deleted_at = '2027-01-02 09:00:00+00:00' WHERE id = 1");
  const Read read = readAll("");
  EXPECT_EQ(read.stored, std::vector<int64_t>{2});
  EXPECT_TRUE(read.deleted.empty());
  // The deletion of a punch given later is told, though its stamp sorts with the old one.
  app_.exec("UPDATE records SET deleted_at = '2027-01-02 09:00:00+00:00' WHERE id = 2");
  EXPECT_EQ(readAll(read.cursor).deleted, std::vector<int64_t>{2});
}

TEST_F(FeedTest, RefusesCursorsItCannotHonour) {
  upload("A", "1\t2027-01-03 08:00:00\n2\t2027-01-03 08:01:00\n3\t2027-01-03 08:02:00\n");
  const std::string cursor = readAll("").cursor;
  EXPECT_EQ(get("/api/v1/feed?cursor=1.3.zz.n.0").status, 400);
  EXPECT_EQ(get("/api/v1/feed?cursor=" + cursor + "x").status, 400);
  EXPECT_EQ(get("/api/v1/feed?limit=0").status, 400);

  // The last punch given is hard-deleted: SQLite will give its rowid again.
  app_.exec("DELETE FROM records WHERE id = 3");
  const auto gone = get("/api/v1/feed?cursor=" + cursor);
  EXPECT_EQ(gone.status, 410) << gone.body;
  EXPECT_NE(gone.body.find("\"message\":"), std::string::npos);
  // ... and given again, to another punch.
  upload("C", "9\t2027-01-03 09:00:00\n");
  ASSERT_EQ(ids("1"), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(get("/api/v1/feed?cursor=" + cursor).status, 410);
}

TEST(FeedCursor, TextsRoundTripAndOnlyTheirOwnTextsDecode) {
  FeedCursor withText{7, 0xabcdef, StoredValue{SQLITE_TEXT, 0, 0, "2027-01-03 12:30:00+00:00"}, 5};
  FeedCursor withInt{0, 0, StoredValue{SQLITE_INTEGER, -3, 0, {}}, 2};
  FeedCursor none{3, 1, std::nullopt, 0};
  for (const auto& c : {withText, withInt, none}) {
    const auto back = decodeCursor(encodeCursor(c));
    ASSERT_TRUE(back.has_value()) << encodeCursor(c);
    EXPECT_EQ(*back, c);
  }
  for (const char* bad : {"", "1", "2.3.0000000000000001.n.0", "1.3.0000000000000001.n.1",
                          "1.-1.0000000000000001.n.0", "1.3.0000000000000001.tzz.0",
                          "1.03.0000000000000001.n.0", "1.3.0000000000000001.n.0.9"}) {
    EXPECT_FALSE(decodeCursor(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace velto::web::testing
