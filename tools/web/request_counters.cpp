#include "request_counters.h"

#include "metrics.h"

namespace velto::web {

void RequestCounters::count(const std::string& route, int status) {
  std::lock_guard lock(mutex_);
  ++counts_[{route, status}];
}

std::string RequestCounters::format() const {
  std::string out =
      "# HELP velto_web_requests_total Requests velto-web answered, by route and status.\n"
      "# TYPE velto_web_requests_total counter\n";
  std::lock_guard lock(mutex_);
  for (const auto& [key, n] : counts_) {
    out += "velto_web_requests_total{route=\"";
    admin::appendLabelValue(out, key.first);
    out += "\",code=\"" + std::to_string(key.second) + "\"} " + std::to_string(n) + "\n";
  }
  return out;
}

}  // namespace velto::web
