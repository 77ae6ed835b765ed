#include "export_punches.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <functional>

#include "admin_fixture.h"
#include "store_file.h"

namespace velto::admin {
namespace {

using testing::punchSql;

// What a FILE* received, through a cookie that can also act when written to.
struct Sink {
  std::string text;
  std::function<void()> onWrite;
};
FILE* openSink(Sink& sink) {
  cookie_io_functions_t io{};
  io.write = [](void* c, const char* buf, size_t n) -> ssize_t {
    auto* s = static_cast<Sink*>(c);
    if (s->onWrite) s->onWrite();
    s->text.append(buf, n);
    return static_cast<ssize_t>(n);
  };
  return fopencookie(&sink, "w", io);
}

class ExportTest : public testing::StoreTest {
 protected:
  ExportTest() {
    // Odd texts: a comma, quotes, CR LF and a line feed, non-ASCII, an empty serial number,
    // leading zeros, < and &; a tie at 1000 (id breaks it); a soft-deleted row; NULL texts;
    // the bounds of the span.
    db_.exec(punchSql("T1", "0042", 1000, "2026-11-02", "08:00:00") +
             punchSql("T2", "a,b", 999, "2026-11-02", "07:59:59") +
             punchSql("T1", "say \"hi\"", 1000) +
             "INSERT INTO records (serial_number, record_employee_number, record_date, record_time, "
             "record_unix_time) VALUES ('T3', 'x' || char(13, 10) || 'y', '2026-11-02', "
             "'a' || char(10) || 'b', 1001);" +
             punchSql("Zürich<&>", "7", 1002) + punchSql("", "8", 1003) +
             punchSql("T1", "gone", 1001, "2026-11-02", "08:00:00", "'2026-11-03 00:00:00+00:00'") +
             "INSERT INTO records (serial_number, record_employee_number, record_unix_time) VALUES ('T4', NULL, 1004);" +
             punchSql("T1", "late", 2000) + punchSql("T1", "early", 998));
  }
  std::string run(const ExportQuery& q) {
    auto db = openStoreFile(path_, Access::kReadOnly);
    Sink sink;
    FILE* f = openSink(sink);
    exportPunches(db.get(), path_, q, f);
    std::fclose(f);
    return sink.text;
  }
  // The reference: the same rows by a plain query, quoted by SQL expressions of its own.
  static std::string quoted(const std::string& e) {
    return "CASE WHEN (" + e + ") GLOB '*[,\"' || char(13) || char(10) || ']*' THEN '\"' || "
           "replace((" + e + "), '\"', '\"\"') || '\"' ELSE (" + e + ") END";
  }
  std::string reference(int64_t from, int64_t to, const std::string& extra = "") {
    std::string text = kExportCsvHeader;
    for (const auto& line : db_.rows(
             "SELECT " + quoted("coalesce(serial_number, '')") + " || ',' || " +
             quoted("coalesce(record_employee_number, '')") + " || ',' || record_unix_time || ',' || " +
             quoted("coalesce(record_date, '') || ' ' || coalesce(record_time, '')") +
             " FROM records WHERE deleted_at IS NULL AND record_unix_time >= " + std::to_string(from) +
             " AND record_unix_time < " + std::to_string(to) + extra +
             " ORDER BY record_unix_time, id")) {
      text += line + "\r\n";
    }
    return text;
  }
};

TEST_F(ExportTest, CsvEqualsTheReferenceQueryByteForByte) {
  const std::string got = run({999, 2000, {}, ExportFormat::kCsv});
  EXPECT_EQ(got, reference(999, 2000));
  // Spot checks that the reference itself quotes as RFC 4180 says.
  EXPECT_NE(got.find("\r\nT2,\"a,b\",999,2026-11-02 07:59:59\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nT1,0042,1000,"), std::string::npos);
  EXPECT_NE(got.find(",\"say \"\"hi\"\"\",1000,"), std::string::npos);
  EXPECT_EQ(got.find("gone"), std::string::npos);
  EXPECT_EQ(got.find("late"), std::string::npos);  // `to` is excluded
  EXPECT_EQ(got.find("early"), std::string::npos);
}

TEST_F(ExportTest, OnlyTheGivenTerminalsAndAnEmptySpanGivesTheHeaderAlone) {
  EXPECT_EQ(run({0, 5000, {"T1", "", "T1"}, ExportFormat::kCsv}),
            reference(0, 5000, " AND serial_number IN ('T1', '')"));
  EXPECT_EQ(run({5000, 0, {}, ExportFormat::kCsv}), kExportCsvHeader);
}

TEST_F(ExportTest, JsonLinesCarryTheSameKeysEscapedAsTheDownload) {
  const std::string got = run({1002, 1004, {}, ExportFormat::kJsonLines});
  EXPECT_EQ(got,
            "{\"serial_number\":\"Z\u00fcrich\\u003c\\u0026\\u003e\",\"employee_number\":\"7\","
            "\"unix_time\":1002,\"local_time\":\"2026-11-02 08:00:00\"}\n"
            "{\"serial_number\":\"\",\"employee_number\":\"8\",\"unix_time\":1003,"
            "\"local_time\":\"2026-11-02 08:00:00\"}\n");
}

TEST_F(ExportTest, TheStoreIsFreeForWritersWhileTheOutputIsWritten) {
  auto db = openStoreFile(path_, Access::kReadOnly);
  testing::RawDb writer(path_);
  sqlite3_busy_timeout(writer.get(), 0);  // any lock still held fails at once
  Sink sink;
  int writes = 0;
  sink.onWrite = [&] {
    ASSERT_EQ(sqlite3_exec(writer.get(), punchSql("W", "1", 1500).c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK);
    ++writes;
  };
  FILE* f = openSink(sink);
  exportPunches(db.get(), path_, {0, 5000, {}, ExportFormat::kCsv}, f);
  std::fclose(f);
  EXPECT_GT(writes, 0);
  // The rows written meanwhile are not in this export: it is of the state it started in.
  EXPECT_EQ(sink.text.find("\r\nW,"), std::string::npos);
}

}  // namespace
}  // namespace velto::admin
