// Opening and setting up a connection, its wait for locks and its prepared statements.
#include "store/sqlite/connection.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace velto::store {
namespace {

// Fixed connection settings: how long a connection waits for another one's lock, and
// the two pragmas every connection runs.
constexpr std::chrono::milliseconds kBusyTimeout{5000};
constexpr const char* kPragmas[] = {"PRAGMA locking_mode = NORMAL;",
                                    "PRAGMA synchronous = NORMAL;"};

base::Status errorOf(sqlite3* db, int rc) {
  if (db == nullptr) return base::Status(rc & 0xff, rc, sqlite3_errstr(rc));
  return base::Status(rc & 0xff, sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

}  // namespace

base::Status Connection::open(const std::string& path, std::unique_ptr<Connection>& out,
                              bool oneThread) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
          (oneThread ? SQLITE_OPEN_NOMUTEX : SQLITE_OPEN_FULLMUTEX),
      nullptr);
  DbPtr db(raw);  // adopted before the check: SQLite allocates a handle even on failure
  if (rc != SQLITE_OK) return errorOf(db.get(), rc);
  std::unique_ptr<Connection> connection(new Connection(std::move(db)));
  sqlite3* handle = connection->db();
  if (int busy = sqlite3_busy_handler(handle, &Connection::waitForLock, connection.get());
      busy != SQLITE_OK) {
    return errorOf(handle, busy);
  }
  for (const char* pragma : kPragmas) {
    if (int prc = sqlite3_exec(handle, pragma, nullptr, nullptr, nullptr); prc != SQLITE_OK) {
      return errorOf(handle, prc);
    }
  }
  out = std::move(connection);
  return base::Status::ok();
}

std::optional<std::chrono::microseconds> lockWaitStep(std::chrono::nanoseconds waited) {
  using namespace std::chrono_literals;
  if (waited >= kBusyTimeout) return std::nullopt;
  const std::chrono::microseconds step = waited < 20ms ? 100us : waited < 200ms ? 1ms : 5ms;
  const auto left = std::chrono::ceil<std::chrono::microseconds>(kBusyTimeout - waited);
  return std::min(step, left);
}

// SQLite calls this while another connection's lock keeps this one out, `count` counting
// from 0 for each wait; giving 0 ends the wait with "database is locked".
int Connection::waitForLock(void* connection, int count) {
  auto& self = *static_cast<Connection*>(connection);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) self.waitStart_ = now;
  const std::optional<std::chrono::microseconds> step = lockWaitStep(now - self.waitStart_);
  if (!step) return 0;
  std::this_thread::sleep_for(*step);
  return 1;
}

sqlite3_stmt* Connection::cached(std::string_view sql) {
  if (auto it = statements_.find(sql); it != statements_.end()) return it->second.get();
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  StmtPtr stmt(raw);
  if (rc != SQLITE_OK || stmt == nullptr) return nullptr;
  return statements_.emplace(std::string(sql), std::move(stmt)).first->second.get();
}

}  // namespace velto::store
