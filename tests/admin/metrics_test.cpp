/*
 * Checks the metrics text of a store: how label values are escaped, and how rows written through
 * db_ become a snapshot in readMetrics and then text in formatMetrics.
 */
#include "metrics.h"

#include <gtest/gtest.h>

#include "admin_fixture.h"
#include "store_file.h"

namespace velto::admin {
namespace {

using testing::punchSql;

TEST(Metrics, LabelValuesAreEscapedAndMadeValidUtf8) {
  const struct {
    std::string in, out;
  } kCases[] = {
      {"SN-1", "SN-1"},
      {"a\"b\\c\nd", "a\\\"b\\\\c\\nd"},
      {"Z\xc3\xbcrich", "Z\xc3\xbcrich"},
      {"bad\xff\xc3", "bad\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate is not UTF-8
  };
  for (const auto& c : kCases) {
    std::string out;
    appendLabelValue(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

class MetricsTest : public testing::StoreTest {};

TEST_F(MetricsTest, ReadsTheFiguresOfTheStore) {
  // Terminals go in out of order and A twice, so the checks below show that they come back sorted
  // and that A's first row, 100, counts rather than its later 500.
  db_.exec("INSERT INTO last_syncs VALUES ('B', 900), ('A', 100), ('A', 500);" +
           punchSql("A", "1", 5) + punchSql("A", "2", 6) +
           punchSql("A", "3", 7, "d", "t", "'2026-11-03 00:00:00+00:00'") +
           "UPDATE records SET created_at = '2026-11-02 09:00:00+01:00' WHERE id = 2;");
  auto db = openStoreFile(path_, Access::kReadOnly);
  const MetricsSnapshot m = readMetrics(db.get(), path_);
  EXPECT_EQ(m.punchesStored, 2);
  ASSERT_EQ(m.terminals.size(), 2u);
  EXPECT_EQ(m.terminals[0].serialNumber, "A");
  EXPECT_EQ(m.terminals[0].lastSync, 100);  // the first row, as velto reads it
  EXPECT_EQ(m.lastStoredUnix, 1793606400);   // 2026-11-02 08:00:00 UTC: the newest live row
  EXPECT_GT(m.storeBytes, 0);
  const std::string text = formatMetrics(m, 1000, 600);
  // The leading line feed ties the match to the start of a line. At time 1000 A's age is 1000 -
  // 100 = 900, over the limit of 600, while B's is 100, so one terminal is silent.
  EXPECT_NE(text.find("\nvelto_terminal_last_sync_age_seconds{serial_number=\"A\"} 900\n"),
            std::string::npos) << text;
  EXPECT_NE(text.find("\nvelto_terminals_silent 1\n"), std::string::npos);
}

}  // namespace
}  // namespace velto::admin
