// /records over HTTP against the whole service.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/app_server.h"
#include "support/log_capture.h"

namespace velto::api {
namespace {

using testing::AppServer;
using testing::HttpConnection;
using testing::LogCapture;

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A payroll client that takes its reply slowly must not keep terminals from storing punches.
TEST(RecordsDownload, AClientThatDoesNotReadDoesNotBlockUploads) {
  AppServer app;
  LogCapture log;
  // Filling the table by SQL avoids 60000 uploads. At over 200 bytes of JSON a row the reply
  // exceeds 12 MB, so a client that doesn't read leaves much of it waiting in the server.
  app.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60000) "
      "INSERT INTO records (created_at, updated_at, serial_number, record_employee_number, "
      "record_date, record_time, record_unix_time) SELECT '2022-10-26 15:03:05+02:00', "
      "'2022-10-26 15:03:05+02:00', 'BIG', printf('%08d', i), '2022-10-26', '15:03:05', i FROM n");

  HttpConnection download(app.port());
  ASSERT_TRUE(download.send("GET /records?sn=BIG&from=0&to=9999999999 HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Waits up to 500 * 10 ms = 5 s for the handler's log line, so that the upload goes out after
  // the download has begun.
  for (int i = 0; i < 500 && log.text().find("Download request") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Uses another serial number, T, so the stored punch can't change the count of BIG rows below.
  const auto upload = app.send("POST", "/iclock/cdata?SN=T&table=ATTLOG", "1\t2022-10-26 08:05:03\n");
  EXPECT_EQ(upload.status, 200);
  EXPECT_EQ(upload.body, "OK:1");

  // The first read of the download, after the upload was answered; the reply must still arrive
  // whole.
  const auto reply = download.read();
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.chunked);
  EXPECT_TRUE(reply.complete);
  EXPECT_EQ(countOf(reply.body, "\"SerialNumber\":\"BIG\""), 60000u);
  EXPECT_TRUE(reply.body.ends_with("}]\n"));
}

}  // namespace
}  // namespace velto::api
