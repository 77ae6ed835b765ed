// Shared by the velto-admin tests: a temporary directory with a store file made as velto
// makes it, a plain connection to it as another program would hold, and rows put in directly
// (odd values included) so each test shows the case it is about.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace velto::admin::testing {

// velto's schema, as velto creates it.
inline constexpr const char* kVeltoSchema =
    "CREATE TABLE `records` (`id` integer,`created_at` datetime,`updated_at` datetime,"
    "`deleted_at` datetime,`serial_number` text,`record_employee_number` text,`record_date` "
    "text,`record_time` text,`record_unix_time` integer,PRIMARY KEY (`id`));"
    "CREATE INDEX `idx_records_deleted_at` ON `records`(`deleted_at`);"
    "CREATE TABLE `last_syncs` (`serial_number` text,`last_sync_timestamp` integer);";

using velto::testing::TempDir;

class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    db_.reset(db);
    sqlite3_busy_timeout(db, 5000);
  }
  sqlite3* get() { return db_.get(); }

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error ? error : "?");
    }
    sqlite3_free(error);
  }

  // Each row's columns joined by "|", NULL written as "NULL".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_.get());
      return out;
    }
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, &sqlite3_finalize);
    while (sqlite3_step(raw) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(raw); ++i) {
        if (i > 0) row += "|";
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
        row += text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(raw, i))) : "NULL";
      }
      out.push_back(row);
    }
    return out;
  }
  std::string one(const std::string& sql) {
    const auto r = rows(sql);
    return r.empty() ? "" : r.front();
  }

 private:
  struct Close {
    void operator()(sqlite3* p) const { sqlite3_close_v2(p); }
  };
  std::unique_ptr<sqlite3, Close> db_;
};

// A punch row as velto writes it, `deleted` set to a soft-deletion time when wanted.
inline std::string punchSql(const std::string& sn, const std::string& employee, int64_t unix,
                            const std::string& date = "2026-11-02",
                            const std::string& time = "08:00:00",
                            const std::string& deleted = "NULL") {
  return "INSERT INTO records (created_at, updated_at, deleted_at, serial_number, "
         "record_employee_number, record_date, record_time, record_unix_time) VALUES "
         "('2026-11-02 08:00:01.5+00:00', '2026-11-02 08:00:01.5+00:00', " + deleted + ", '" + sn +
         "', '" + employee + "', '" + date + "', '" + time + "', " + std::to_string(unix) + ");";
}

// A store file in a temporary directory.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : path_(dir_.file("adms.db")), db_(path_) { db_.exec(kVeltoSchema); }
  TempDir dir_;
  std::string path_;
  RawDb db_;
};

}  // namespace velto::admin::testing
