// velto-web's own request counters, by route and status, for /metrics. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace velto::web {

class RequestCounters {
 public:
  void count(const std::string& route, int status);
  // velto_web_requests_total{route="...",code="..."} in the Prometheus text format.
  std::string format() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, int>, uint64_t> counts_;
};

}  // namespace velto::web
