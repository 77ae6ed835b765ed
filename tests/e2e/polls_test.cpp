// The polls that write `last_syncs`, on the real program: their answer goes out only once the
// write is in adms.db, so a terminal that polls again at once, or a velto stopped right after
// the answer and started again, finds the new time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/process.h"

namespace velto::e2e {
namespace {

std::string bodyOf(const std::string& reply) {
  const size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

std::string poll(const std::string& serial, const std::string& method = "GET") {
  return bodyOf(rawExchange(method + " /iclock/getrequest?SN=" + serial +
                            " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
}

bool isCommand(const std::string& body) { return body.rfind("C:", 0) == 0; }

// A connection of the test's own to the file, as another program would open it.
class FileConnection {
 public:
  explicit FileConnection(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~FileConnection() { sqlite3_close(db_); }

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error ? error : "?");
    }
    sqlite3_free(error);
  }
  int64_t number(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
    const int64_t n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return n;
  }

 private:
  sqlite3* db_ = nullptr;
};

int64_t rowsOf(const std::string& file, const std::string& serial) {
  return FileConnection(file).number("SELECT count(*) FROM last_syncs WHERE serial_number = '" +
                                     serial + "'");
}

// A new terminal polls and at once polls again, on a new connection, by GET or after a HEAD
// poll: the second poll finds the row of the first, and the command ids follow each other.
class Polls : public OwnNetworkTest {};

TEST_F(Polls, APollRightAfterAFirstContactFindsItsRow) {
  TempDir dir;
  VeltoProcess velto(VELTO_BINARY, dir.path());
  ASSERT_TRUE(velto.waitReady()) << velto.stderrText();
  int id = 0;
  for (int i = 0; i < 20; ++i) {
    const std::string serial = "NEW" + std::to_string(i);
    const std::string first = poll(serial, i % 2 == 0 ? "GET" : "HEAD");
    ++id;
    if (i % 2 == 0) {
      EXPECT_EQ(first.rfind("C:" + std::to_string(id) + ":", 0), 0u) << first;
    }
    EXPECT_EQ(poll(serial), "OK") << serial;
    EXPECT_EQ(rowsOf(dir.file("adms.db"), serial), 1) << serial;
  }
  // Every id went to a first contact: the next command carries the next one.
  EXPECT_EQ(poll("LAST").rfind("C:" + std::to_string(id + 1) + ":", 0), 0u);
}

// velto is stopped (SIGTERM, as a restart or a package upgrade does it) right after
// answering polls that wrote: once started again, neither a new terminal nor one that was
// asked for its last 200 s is asked again.
TEST_F(Polls, AnAnsweredPollsWriteOutlivesARestart) {
  TempDir dir;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  constexpr int kTerminals = 10;
  {
    VeltoProcess velto(VELTO_BINARY, dir.path());
    ASSERT_TRUE(velto.waitReady()) << velto.stderrText();
    velto.stopWith(SIGKILL);
  }
  {
    FileConnection file(dir.file("adms.db"));
    for (int i = 0; i < kTerminals; ++i) {
      file.exec("INSERT INTO last_syncs VALUES ('DUE" + std::to_string(i) + "', " +
                std::to_string(now - 200) + ")");
    }
  }
  {
    VeltoProcess velto(VELTO_BINARY, dir.path());
    ASSERT_TRUE(velto.waitReady()) << velto.stderrText();
    for (int i = 0; i < kTerminals; ++i) {
      const std::string fresh = poll("NEW" + std::to_string(i));
      EXPECT_NE(fresh.find("StartTime=1970-01-01 00:00:00"), std::string::npos) << fresh;
      EXPECT_TRUE(isCommand(poll("DUE" + std::to_string(i))));
    }
    velto.stopWith(SIGTERM);  // right after the last answer
  }
  VeltoProcess again(VELTO_BINARY, dir.path());
  ASSERT_TRUE(again.waitReady()) << again.stderrText();
  for (int i = 0; i < kTerminals; ++i) {
    EXPECT_EQ(poll("NEW" + std::to_string(i)), "OK") << i;
    EXPECT_EQ(poll("DUE" + std::to_string(i)), "OK") << i;
  }
  EXPECT_EQ(FileConnection(dir.file("adms.db")).number("SELECT count(*) FROM last_syncs"),
            2 * kTerminals);
}

// Sends a poll on a connection of its own and leaves the reply to read later.
int startPoll(const std::string& serial) {
  const int fd = connectLoopback();
  const std::string request =
      "GET /iclock/getrequest?SN=" + serial + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  return fd;
}

bool replyWaiting(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

std::string finishPoll(int fd) {
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return bodyOf(reply);
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Two first polls of one terminal at once, while another program holds the file's write lock:
// neither is answered before its write can commit; both are then answered, with their own
// ids, and a later poll finds one consistent time.
TEST_F(Polls, TwoPollsOfOneTerminalAtOnceAreBothAnsweredOnceCommitted) {
  TempDir dir;
  VeltoProcess velto(VELTO_BINARY, dir.path());
  ASSERT_TRUE(velto.waitReady()) << velto.stderrText();
  FileConnection other(dir.file("adms.db"));
  other.exec("BEGIN IMMEDIATE");
  const auto locked = std::chrono::steady_clock::now();

  const std::string firstContact = "[TWIN] This is the first time this device synced";
  const int a = startPoll("TWIN");
  const int b = startPoll("TWIN");
  // Both have decided (the log line comes before the write is queued)...
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (count(velto.stderrText(), firstContact) < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << velto.stderrText();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // ... and neither answer went out: their writes wait for the lock. velto gives up on a lock
  // after 5 s and then answers all the same, without the rows: what follows holds only when
  // the machine got here well before that.
  const bool inTime = std::chrono::steady_clock::now() - locked < std::chrono::seconds(4);
  if (inTime) {
    EXPECT_FALSE(replyWaiting(a));
    EXPECT_FALSE(replyWaiting(b));
  }
  other.exec("ROLLBACK");

  const std::string first = finishPoll(a);
  const std::string second = finishPoll(b);
  if (!inTime) GTEST_SKIP() << "more than 4 s under the lock: velto may have given up on it";
  EXPECT_TRUE(isCommand(first)) << first;
  EXPECT_TRUE(isCommand(second)) << second;
  EXPECT_NE(first.substr(0, 4), second.substr(0, 4));  // C:1: and C:2:
  EXPECT_EQ(rowsOf(dir.file("adms.db"), "TWIN"), 2);  // both inserted, as overlapping polls do
  EXPECT_EQ(poll("TWIN"), "OK");
}

}  // namespace
}  // namespace velto::e2e
