// Shared by the /records handler tests: a fresh store in a temporary directory, the
// local zone pinned, log lines captured, and small helpers to read reply bodies.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/fake_http.h"
#include "api/records_api.h"
#include "store/record_store.h"
#include "support/log_capture.h"
#include "support/scoped_tz.h"

namespace velto::api::test {

using testing::FakeRequest;
using testing::FakeResponse;

// Error bodies end in a line feed, which is part of the exact comparison.
inline constexpr const char* kBadFrom = "{\"message\":\"Invalid 'from' timestamp format\"}\n";
inline constexpr const char* kBadTo = "{\"message\":\"Invalid 'to' timestamp format\"}\n";
inline constexpr const char* kBadSn = "{\"message\":\"Invalid or missing 'sn' parameter\"}\n";
inline constexpr const char* kReadFailed = "{\"message\":\"failed to read records\"}\n";

// Percent-encodes every byte but letters and digits, so "+" and blanks reach the handler.
inline std::string pct(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would be invalid for isalnum and would index kHex
  // wrongly. A "+" is 0x2B and becomes "%2B".
  for (unsigned char c : s) {
    if (std::isalnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

// The RecordUnixTime values of a reply body, in order.
inline std::vector<int64_t> unixTimesIn(const std::string& body) {
  constexpr std::string_view kKey = "\"RecordUnixTime\":";
  std::vector<int64_t> out;
  for (size_t at = body.find(kKey); at != std::string::npos; at = body.find(kKey, at + 1)) {
    // stoll reads an optional minus and the digits and stops at the comma or brace that follows.
    // Each match copies the rest of the body, so the cost grows with the square of the row count.
    out.push_back(std::stoll(body.substr(at + kKey.size())));
  }
  return out;
}

inline size_t countOf(const std::string& body, std::string_view what) {
  size_t n = 0;
  for (size_t at = body.find(what); at != std::string::npos; at = body.find(what, at + 1)) ++n;
  return n;
}

struct DbClose {
  void operator()(sqlite3* p) const { sqlite3_close_v2(p); }
};

// A connection of the test's own, beside the store's pool, as another program would have.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    sqlite3* raw = nullptr;
    // Without SQLITE_OPEN_CREATE a wrong path fails instead of creating an empty database.
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    // SQLite usually hands out a handle even when opening fails, and it must be closed too, so it
    // is owned before the result is checked.
    db_.reset(raw);
    EXPECT_EQ(rc, SQLITE_OK);
    // Waits up to 5 s for a lock held by the store's own connections instead of failing at once
    // with SQLITE_BUSY.
    sqlite3_busy_timeout(raw, 5000);
  }
  void exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << sql << ": " << (err ? err : "");
    // SQLite allocates the error text, so it is freed here; on success err is null and this does
    // nothing.
    sqlite3_free(err);
  }
  int64_t queryInt(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    // Stays -1 when there is no row or the statement fails, so callers should query values that
    // can't be -1.
    int64_t v = -1;
    if (sqlite3_step(stmt) == SQLITE_ROW) v = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return v;
  }

 private:
  std::unique_ptr<sqlite3, DbClose> db_;
};

class RecordsApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be a writable array, because mkdtemp puts the chosen name in place of the X
    // characters.
    char tmpl[] = "/tmp/velto-api-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/adms.db";
    db_ = store::Store::openStore(path_);
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(db_->upgradeSchema(store::RecordType::kRecord).isOk());
    ASSERT_TRUE(db_->upgradeSchema(store::RecordType::kLastSync).isOk());
  }
  void TearDown() override {
    // The store closes its database before the directory with the file is removed.
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  store::Record insert(std::string sn, int64_t unix, std::string employee = "1") {
    // The date and time texts are fixed and don't follow the unix argument; they agree with it
    // only for 1666789385 at +02:00.
    store::Record r;
    r.SerialNumber = std::move(sn);
    r.RecordEmployeeNumber = std::move(employee);
    r.RecordDate = "2022-10-26";
    r.RecordTime = "15:03:05";
    r.RecordUnixTime = unix;
    // insertRecord completes r, and tests rely on the ID and CreatedAt of the returned copy.
    EXPECT_TRUE(db_->insertRecord(r).isOk());
    return r;
  }

  FakeResponse get(const std::string& query) {
    FakeResponse res;
    FakeRequest req(query);
    handleGetRecordRequest(*db_, res, req);
    return res;
  }

  // Zone and log capture are members, so they are in place before SetUp opens the store. Times
  // stored by insert() carry +02:00 unless a test sets another zone.
  testing::ScopedTz tz_{testing::kUtcPlus2};
  testing::LogCapture log_;
  std::string dir_;
  std::string path_;
  std::unique_ptr<store::Store> db_;
};

}  // namespace velto::api::test
