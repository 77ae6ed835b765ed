// The JSON API under /api/v1/, /healthz and /metrics (docs/web.md, docs/openapi.yaml).
// Handlers answer from the figures in memory under their shared lock, and read back from
// the file only the rows they give, in one short read transaction each.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "http/router.h"
#include "read_connections.h"
#include "request_counters.h"
#include "store_follower.h"
#include "writer_first.h"

namespace velto::web {

struct WebOptions {
  int64_t silentAfter = 600;  // seconds without a sync after which a terminal is silent
  std::string veltoHost = "127.0.0.1";
  uint16_t veltoPort = 8081;
  std::chrono::milliseconds probeTimeout{1000};
  // Unix seconds now; tests set it.
  std::function<int64_t()> now;
};

class WebApi {
 public:
  WebApi(SharedFigures& shared, StoreFollower& follower, ReadConnections& connections,
         WebOptions options);
  void registerRoutes(http::Router& router);
  RequestCounters& counters() { return counters_; }

 private:
  using Route = void (WebApi::*)(http::ResponseWriter&, http::Request&);
  void add(http::Router& router, const std::string& path, Route route, bool heavy = false);

  void terminals(http::ResponseWriter& res, http::Request& req);
  void punches(http::ResponseWriter& res, http::Request& req);
  void punchesCsv(http::ResponseWriter& res, http::Request& req);
  void feed(http::ResponseWriter& res, http::Request& req);
  void hourly(http::ResponseWriter& res, http::Request& req);
  void day(http::ResponseWriter& res, http::Request& req);
  void healthz(http::ResponseWriter& res, http::Request& req);
  void metrics(http::ResponseWriter& res, http::Request& req);

  // 503 while the first round has not completed; gives whether the figures can answer.
  bool ready(http::ResponseWriter& res);

  SharedFigures& shared_;
  StoreFollower& follower_;
  ReadConnections& connections_;
  WriterFirst writerFirst_;
  WebOptions options_;
  RequestCounters counters_;
};

}  // namespace velto::web
