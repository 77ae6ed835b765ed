// velto serving while velto-admin archives its store: velto's answers follow the change.
#include <gtest/gtest.h>

#include "archive.h"
#include "support/app_server.h"
#include "support/log_capture.h"
#include "support/scoped_tz.h"
#include "admin_fixture.h"
#include "store_file.h"

namespace velto::admin {
namespace {

constexpr const char* kAttlog = "/iclock/cdata?SN=ABC123&table=ATTLOG";
constexpr const char* kAll = "/records?sn=ABC123&from=0&to=9999999999";

size_t recordCount(const std::string& body) {
  size_t n = 0;
  for (size_t p = 0; (p = body.find("\"ID\":", p)) != std::string::npos; ++p) ++n;
  return n;
}

TEST(VeltoBesideArchive, DownloadsAndUploadsSeeTheMovedPunchesGone) {
  velto::testing::ScopedTz tz(velto::testing::kUtc);
  velto::testing::LogCapture log;
  velto::testing::AppServer app;
  const std::string punches =
      "1\t2022-10-26 08:00:00\t0\t1\n2\t2022-10-26 08:01:00\t0\t1\n"
      "3\t2022-10-26 08:02:00\t0\t1\n4\t2022-10-26 08:03:00\t0\t1\n";
  ASSERT_EQ(app.send("POST", kAttlog, punches).body, "OK:4");
  ASSERT_EQ(recordCount(app.send("GET", kAll).body), 4u);

  testing::TempDir dir;
  {
    auto db = openStoreFile(app.dbPath(), Access::kReadWrite);
    const ArchiveResult r =
        archivePunches(db.get(), app.dbPath(),
                       {.before = 1666771320, .archivePath = dir.file("archive.db"),
                        .batchRows = 100},
                       {});
    EXPECT_EQ(r.moved, 2);  // before 08:02:00
  }
  const std::string after = app.send("GET", kAll).body;
  EXPECT_EQ(recordCount(after), 2u) << after;
  EXPECT_EQ(after.find("\"RecordEmployeeNumber\":\"1\""), std::string::npos);
  // A moved punch sent again is new to the store: stored, not taken for a duplicate.
  EXPECT_EQ(app.send("POST", kAttlog, "1\t2022-10-26 08:00:00\t0\t1\n").body, "OK:1");
  EXPECT_EQ(recordCount(app.send("GET", kAll).body), 3u);
  // A punch still in the store is still a duplicate.
  EXPECT_EQ(app.send("POST", kAttlog, "4\t2022-10-26 08:03:00\t0\t1\n").body, "OK:1");
  EXPECT_EQ(recordCount(app.send("GET", kAll).body), 3u);
}

}  // namespace
}  // namespace velto::admin
