#include "app/adms.h"

#include "api/records_api.h"
#include "device/handshake.h"
#include "device/polling.h"
#include "device/upload.h"

namespace velto::app {

void ADMS::handleCDATARequest(http::ResponseWriter& res, http::Request& req) {
  if (req.method() == "GET") {
    device::handleInitInfoRequest(db_, res, req);
  } else {
    device::HandleCDATAPush(db_, res, req);
  }
}

void ADMS::handleGetRequest(http::ResponseWriter& res, http::Request& req) {
  device::handleGetRequest(db_, lastRequestId_, res, req);
}

void ADMS::handleDeviceCommand(http::ResponseWriter& res, http::Request& req) {
  device::handleDeviceCommand(res, req);
}

void ADMS::handleGetRecordRequest(http::ResponseWriter& res, http::Request& req) {
  api::handleGetRecordRequest(db_, res, req);
}

void ADMS::registerRoutes(http::Router& router) {
  const auto bind = [this](void (ADMS::*handler)(http::ResponseWriter&, http::Request&)) {
    return [this, handler](http::ResponseWriter& res, http::Request& req) {
      (this->*handler)(res, req);
    };
  };
  // Handshakes, uploads and downloads look records up: while the store builds its index of
  // them, they wait for it without holding a thread, so that polls go on.
  const http::Gate records{
      .open = [this] { return db_.indexSettled(); },
      .wait = [this](std::function<void()> resume) {
        return db_.whenIndexSettled(std::move(resume));
      }};
  // Uploads are read whole before their handler runs; a large one, and every download, runs in
  // the worker pool, so that polls, pushes and handshakes never wait behind them.
  router.handle("/iclock/cdata", bind(&ADMS::handleCDATARequest),
                http::RouteOptions{.gate = records, .readsBody = true});
  router.handle("/iclock/getrequest", bind(&ADMS::handleGetRequest));
  router.handle("/iclock/devicecmd", bind(&ADMS::handleDeviceCommand));
  router.handle("/records", bind(&ADMS::handleGetRecordRequest),
                http::RouteOptions{.gate = records, .heavy = true});
}

}  // namespace velto::app
