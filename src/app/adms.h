// The server object: the open store and the command id counter shared by every handler,
// and the route table that binds the handlers to it.
#pragma once

#include <atomic>
#include <cstdint>

#include "http/handler.h"
#include "http/router.h"
#include "store/record_store.h"

namespace velto::app {

class ADMS {
 public:
  // `db` must outlive the object.
  explicit ADMS(store::Store& db) : db_(db) {}

  // /iclock/cdata: exactly "GET" is the handshake; every other method is an upload.
  void handleCDATARequest(http::ResponseWriter& res, http::Request& req);
  void handleGetRequest(http::ResponseWriter& res, http::Request& req);
  void handleDeviceCommand(http::ResponseWriter& res, http::Request& req);
  void handleGetRecordRequest(http::ResponseWriter& res, http::Request& req);

  // Registers the four routes, bound to this object, in their fixed order.
  void registerRoutes(http::Router& router);

 private:
  store::Store& db_;
  // Id of the last command line handed out; starts at 0 with every process.
  std::atomic<int32_t> lastRequestId_{0};
};

}  // namespace velto::app
