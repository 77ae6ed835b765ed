#include "support/app_server.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>

#include "app/adms.h"
#include "http/router.h"
#include "http/server.h"
#include "store/record_store.h"

namespace velto::testing {

AppServer::AppServer() {
  // mkdtemp() overwrites the six X characters in place, so tmpl holds the real directory name
  // afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "velto-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  dbPath_ = dir_ + "/adms.db";
  db_ = store::Store::openStore(dbPath_);
  if (!db_) throw std::runtime_error("cannot open the test store");
  (void)db_->upgradeSchema(store::RecordType::kRecord);
  (void)db_->upgradeSchema(store::RecordType::kLastSync);
  adms_ = std::make_unique<app::ADMS>(*db_);
  router_ = std::make_unique<http::Router>();
  adms_->registerRoutes(*router_);
  server_ = std::make_unique<http::Server>(
      *router_, http::ServerOptions{.host = "127.0.0.1", .port = 0, .threads = 1});
  if (!server_->listen().isOk()) throw std::runtime_error("cannot listen");
  server_->start();
}

AppServer::~AppServer() {
  // The server stops first, so no request is being served while the store behind the routes
  // closes.
  server_->stop();
  server_.reset();
  db_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

uint16_t AppServer::port() const { return server_->port(); }

HttpReply AppServer::send(const std::string& method, const std::string& target,
                          const std::string& body, const std::string& extraHeaders) {
  // HTTP/1.1 asks for exactly one Host field: the caller's, or this one.
  const bool ownHost =
      extraHeaders.starts_with("Host:") || extraHeaders.find("\nHost:") != std::string::npos;
  std::string raw = method + " " + target + " HTTP/1.1\r\n" +
                    (ownHost ? "" : "Host: localhost\r\n") + "Connection: close\r\n";
  if (!body.empty()) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // The one "\r\n" added here makes the empty line that ends the head, so each line in
  // extraHeaders must bring its own "\r\n".
  raw += extraHeaders + "\r\n" + body;
  return request(port(), raw);
}

void AppServer::exec(const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(dbPath_.c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << (error ? error : "?");
    sqlite3_free(error);
  }
  sqlite3_close(db);
}

std::vector<std::string> AppServer::query(const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(dbPath_.c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  }
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i) row += "|";
      const auto* text = sqlite3_column_text(stmt, i);
      row += text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    rows.push_back(row);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

}  // namespace velto::testing
