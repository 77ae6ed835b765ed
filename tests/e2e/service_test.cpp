// The real program, started in a directory of its own: start-up, the file it creates, a
// terminal's exchange from handshake to download, and its exit statuses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "e2e/process.h"

namespace velto::e2e {
namespace {

std::vector<std::string> schemaOf(const std::string& file) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_busy_timeout(db, 5000);  // velto may be committing a write
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master ORDER BY rowid", -1, &stmt, nullptr);
  std::vector<std::string> out;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

std::string bodyOf(const std::string& reply) {
  // The first blank line ends the headers, and the 4 added below skips its two CRLF pairs. A reply
  // without one counts as having no body.
  const size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

std::string get(const std::string& target) {
  // rawExchange reads until the server closes, so without "Connection: close" it would wait on a
  // connection kept open.
  return rawExchange("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

class Service : public OwnNetworkTest {};

TEST_F(Service, StartsOnAFreshDirectoryAndServesATerminalEndToEnd) {
  TempDir dir;
  {
    VeltoProcess velto(VELTO_BINARY, dir.path());
    ASSERT_TRUE(velto.waitReady()) << velto.stderrText();

    const std::string err = velto.stderrText();
    const size_t starting = err.find("[system] Starting ADMS API\n");
    const size_t ready = err.find("[system] Ready on :8081\n");
    ASSERT_NE(starting, std::string::npos) << err;
    ASSERT_NE(ready, std::string::npos) << err;
    EXPECT_LT(starting, ready);

    EXPECT_EQ(schemaOf(dir.file("adms.db")),
              (std::vector<std::string>{
                  "CREATE TABLE `records` (`id` integer,`created_at` datetime,`updated_at` "
                  "datetime,`deleted_at` datetime,`serial_number` text,`record_employee_number` "
                  "text,`record_date` text,`record_time` text,`record_unix_time` "
                  "integer,PRIMARY KEY (`id`))",
                  "CREATE INDEX `idx_records_deleted_at` ON `records`(`deleted_at`)",
                  "CREATE TABLE `last_syncs` (`serial_number` text,`last_sync_timestamp` "
                  "integer)"}));

    EXPECT_EQ(get("/").substr(0, 22), "HTTP/1.1 404 Not Found");
    const std::string options = get("/iclock/cdata?SN=E2E&pushver=2.4.1");
    EXPECT_NE(options.find("GET OPTION FROM: E2E\nStamp=0\n"), std::string::npos) << options;

    const std::string command = bodyOf(get("/iclock/getrequest?SN=E2E"));
    EXPECT_EQ(command.rfind("C:1:DATA QUERY ATTLOG StartTime=", 0), 0u) << command;
    EXPECT_NE(command.find("\tEndTime="), std::string::npos) << command;

    const std::string body = "7\t2022-10-26 08:05:03\t0\t1\n8\t2022-10-26 09:00:00\n";
    const std::string upload = rawExchange(
        "POST /iclock/cdata?SN=E2E&table=ATTLOG HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(bodyOf(upload), "OK:2");

    const std::string records = bodyOf(get("/records?sn=E2E&from=0&to=9999999999"));
    EXPECT_NE(records.find("\"RecordEmployeeNumber\":\"7\""), std::string::npos) << records;
    EXPECT_NE(records.find("\"RecordEmployeeNumber\":\"8\""), std::string::npos) << records;
    EXPECT_EQ(records.back(), '\n');
  }
  // After a restart the command ids start again at 1, and the stored file is kept as it was.
  VeltoProcess again(VELTO_BINARY, dir.path());
  ASSERT_TRUE(again.waitReady());
  EXPECT_EQ(bodyOf(get("/iclock/getrequest?SN=OTHER")).substr(0, 4), "C:1:");
  EXPECT_EQ(schemaOf(dir.file("adms.db")).size(), 3u);
}

TEST_F(Service, ExitsWithStatus2WhenTheDatabaseFileIsNotADatabase) {
  TempDir dir;
  std::ofstream(dir.file("adms.db")) << "this is plain text, not a database file at all\n";
  VeltoProcess velto(VELTO_BINARY, dir.path());
  EXPECT_EQ(velto.waitExit(), 2);
  EXPECT_NE(velto.stdoutText().find("failed to initialize database, got error"),
            std::string::npos)
      << velto.stdoutText();
  const std::string err = velto.stderrText();
  EXPECT_NE(err.find("[system] Starting ADMS API\n"), std::string::npos);
  EXPECT_NE(err.find("\npanic: failed to connect database\n\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("Ready on"), std::string::npos);
}

TEST_F(Service, ExitsWithStatus1AndTheReasonWhenThePortIsTaken) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);

  TempDir dir;
  VeltoProcess velto(VELTO_BINARY, dir.path());
  EXPECT_EQ(velto.waitExit(), 1);
  ::close(fd);
  const std::string err = velto.stderrText();
  EXPECT_NE(err.find("[system] Starting ADMS API\n"), std::string::npos);
  const size_t ready = err.find("[system] Ready on :8081\n");
  ASSERT_NE(ready, std::string::npos) << err;
  // The reason, as the one line after the Ready line.
  EXPECT_NE(err.find(" listen tcp :8081: bind: Address already in use\n", ready), std::string::npos)
      << err;
}

}  // namespace
}  // namespace velto::e2e
