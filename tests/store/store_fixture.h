// Shared by the store tests: a fresh adms.db in a temporary directory, a raw SQLite
// connection of the test's own for fixtures and checks, and console-message helpers.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "store/record_store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace velto::store {

using velto::testing::TempDir;

// A plain connection to the same file, as another program would open it.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    db_.reset(db);
    sqlite3_busy_timeout(db, 5000);
  }

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error ? error : "?");
    }
    sqlite3_free(error);
  }

  // Each row's columns joined by "|", NULL written as "NULL". `texts`, then `ints`, are
  // bound to the parameters in order.
  std::vector<std::string> rows(const std::string& sql, const std::vector<std::string>& texts = {},
                                const std::vector<int64_t>& ints = {}) {
    std::vector<std::string> out;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_.get());
      return out;
    }
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, &sqlite3_finalize);
    int n = 0;
    for (const auto& t : texts) sqlite3_bind_text(raw, ++n, t.c_str(), -1, SQLITE_TRANSIENT);
    for (int64_t v : ints) sqlite3_bind_int64(raw, ++n, v);
    while (sqlite3_step(raw) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(raw); ++i) {
        if (i > 0) row += "|";
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
        row += text ? text : "NULL";
      }
      out.push_back(row);
    }
    return out;
  }

  sqlite3* get() const { return db_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
  };
  std::unique_ptr<sqlite3, Close> db_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A console message with its varying parts replaced: the date header by "<T> ", line
// numbers by "N" and elapsed times by "T".
inline std::string normalizeMessage(const std::string& message) {
  std::string out = message;
  if (out.rfind("\r\n", 0) == 0) {
    const std::string rest = out.substr(2);
    const std::string_view body = testing::stripLogHeader(rest);
    if (body.size() != rest.size()) out = "\r\n<T> " + std::string(body);
  }
  out = std::regex_replace(out, std::regex(R"(\.cpp:[0-9]+)"), ".cpp:N");
  return std::regex_replace(out, std::regex(R"(\[[0-9]+\.[0-9]{3}ms\])"), "[Tms]");
}

// A fresh adms.db with both tables, its store, and the console messages it prints.
// The console messages captured so far, each passed through normalizeMessage.
inline std::vector<std::string> normalizedMessages(const testing::LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& m : capture.consoleMessages()) out.push_back(normalizeMessage(m));
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_.path() + "/adms.db";
    store_ = Store::openStore(path_);
    ASSERT_NE(store_, nullptr);
    ASSERT_TRUE(store_->upgradeSchema(RecordType::kRecord).isOk());
    ASSERT_TRUE(store_->upgradeSchema(RecordType::kLastSync).isOk());
    raw_ = std::make_unique<RawDb>(path_);
  }

  Record insert(const std::string& serial, const std::string& employee, int64_t unixTime,
                const std::string& date = "2022-10-26", const std::string& time = "15:03:05") {
    Record r;
    r.SerialNumber = serial;
    r.RecordEmployeeNumber = employee;
    r.RecordDate = date;
    r.RecordTime = time;
    r.RecordUnixTime = unixTime;
    EXPECT_TRUE(store_->insertRecord(r).isOk());
    return r;
  }

  std::vector<std::string> messages() const { return normalizedMessages(console_); }

  testing::LogCapture console_;
  TempDir dir_;
  std::string path_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<RawDb> raw_;
};

// The ids of records, in order.
inline std::vector<uint64_t> idsOf(const std::vector<Record>& records) {
  std::vector<uint64_t> ids;
  for (const auto& r : records) ids.push_back(r.ID);
  return ids;
}

// A punch of an upload line dated 2022-10-26 15:03:05, at `unixTime`.
inline Punch punch(const std::string& employee, int64_t unixTime) {
  return Punch{employee, "2022-10-26", "15:03:05", unixTime};
}

}  // namespace velto::store
