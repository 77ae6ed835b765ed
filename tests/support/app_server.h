// The whole service in-process: a fresh adms.db in a temporary directory, the server object
// with its routes, and the HTTP server on an ephemeral loopback port.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/http_client.h"

namespace velto::app {
class ADMS;
}
namespace velto::http {
class Router;
class Server;
}  // namespace velto::http
namespace velto::store {
class Store;
}

namespace velto::testing {

class AppServer {
 public:
  AppServer();
  ~AppServer();

  uint16_t port() const;
  store::Store& db() { return *db_; }
  const std::string& dbPath() const { return dbPath_; }

  // One request on a connection of its own ("Connection: close").
  HttpReply send(const std::string& method, const std::string& target,
                 const std::string& body = "", const std::string& extraHeaders = "");

  // Runs SQL on a connection of the test's own (fixtures, checks); fails the test on error.
  void exec(const std::string& sql);
  // The rows of a query, each row's columns joined by "|" (NULL written as "NULL").
  std::vector<std::string> query(const std::string& sql);

 private:
  std::string dir_;
  std::string dbPath_;
  std::unique_ptr<store::Store> db_;
  std::unique_ptr<app::ADMS> adms_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace velto::testing
