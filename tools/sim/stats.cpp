// Counters, latency percentiles and the summary table of a run.
#include "stats.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

namespace velto::sim {

// Collects the outcome of each request and turns the totals into a text table. record() files a
// request under its route, and either adds its time to that route's samples or counts it as an
// error by route and by kind. report() reads those arrays, passes the samples through
// summarizeLatencies(), and adds the punch counters, which other code changes directly through the
// public members.
const char* routeName(Route r) {
  switch (r) {
    case Route::kHandshake:
      return "handshake";
    case Route::kPoll:
      return "poll";
    case Route::kPush:
      return "push";
    case Route::kCommandUpload:
      return "cmd-upload";
    case Route::kDeviceCmd:
      return "devicecmd";
    case Route::kRecords:
      return "records";
    case Route::kCount:
      break;
  }
  return "?";
}

const char* errorName(ErrorKind e) {
  switch (e) {
    case ErrorKind::kNone:
      return "none";
    case ErrorKind::kConnect:
      return "connect";
    case ErrorKind::kTimeout:
      return "timeout";
    case ErrorKind::kClosed:
      return "closed";
    case ErrorKind::kStatus:
      return "status";
    case ErrorKind::kReply:
      return "reply";
    case ErrorKind::kCount:
      break;
  }
  return "?";
}

// Takes the samples by value so that sorting leaves the caller's vector as it was, which lets the
// const report() use it.
LatencySummary summarizeLatencies(std::vector<uint32_t> samples) {
  LatencySummary s;
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  // Adding just under one and truncating rounds up: with 11 samples p90 gives 9.9 + 0.999999, so k
  // = 10, while with 10 samples 9.0 stays at 9. Samples are microseconds, hence the division by
  // 1000.
  auto rank = [&samples](double p) {
    // Nearest rank: the smallest sample with at least p of all samples at or below it.
    size_t k = static_cast<size_t>(p * static_cast<double>(samples.size()) + 0.999999);
    k = std::clamp<size_t>(k, 1, samples.size());
    return samples[k - 1] / 1000.0;
  };
  s.p50Ms = rank(0.50);
  s.p90Ms = rank(0.90);
  s.p99Ms = rank(0.99);
  s.maxMs = samples.back() / 1000.0;
  return s;
}

void Stats::record(Route r, ErrorKind e, uint32_t micros) {
  const auto i = static_cast<size_t>(r);
  ++requests_[i];
  if (e != ErrorKind::kNone) {
    ++routeErrors_[i];
    ++errorsByKind_[static_cast<size_t>(e)];
  } else {
    // Only successful requests leave a sample, so timeouts and refused replies do not shift the
    // percentiles.
    latencies_[i].push_back(micros);
  }
}

int64_t Stats::requests() const {
  return std::accumulate(requests_.begin(), requests_.end(), int64_t{0});
}

// Equals the sum over errorsByKind_, because record() raises both arrays together.
int64_t Stats::errors() const {
  return std::accumulate(routeErrors_.begin(), routeErrors_.end(), int64_t{0});
}

std::string Stats::report() const {
  std::string out;
  char line[256];
  std::snprintf(line, sizeof line, "%-12s %9s %7s %9s %9s %9s %9s\n", "route", "requests", "errors",
                "p50_ms", "p90_ms", "p99_ms", "max_ms");
  out += line;
  for (size_t i = 0; i < kRoutes; ++i) {
    if (requests_[i] == 0) continue;
    const LatencySummary l = summarizeLatencies(latencies_[i]);
    std::snprintf(line, sizeof line, "%-12s %9lld %7lld %9.3f %9.3f %9.3f %9.3f\n",
                  routeName(static_cast<Route>(i)), static_cast<long long>(requests_[i]),
                  static_cast<long long>(routeErrors_[i]), l.p50Ms, l.p90Ms, l.p99Ms, l.maxMs);
    out += line;
  }
  for (const auto& [name, samples] : {std::pair{"poll-cmd", &pollCommandLatencies_},
                                      std::pair{"poll-ok", &pollOkLatencies_}}) {
    if (samples->empty()) continue;
    const LatencySummary l = summarizeLatencies(*samples);
    std::snprintf(line, sizeof line, "%-12s %9zu %7d %9.3f %9.3f %9.3f %9.3f\n", name,
                  samples->size(), 0, l.p50Ms, l.p90Ms, l.p99Ms, l.maxMs);
    out += line;
  }
  out += "errors:";
  for (size_t k = 1; k < errorsByKind_.size(); ++k) {
    std::snprintf(line, sizeof line, " %s=%lld", errorName(static_cast<ErrorKind>(k)),
                  static_cast<long long>(errorsByKind_[k]));
    out += line;
  }
  std::snprintf(line, sizeof line,
                "\npunches: generated=%lld sent=%lld acknowledged=%lld re-sent=%lld "
                "unacknowledged=%lld command-lines=%lld\n",
                static_cast<long long>(punches.generated), static_cast<long long>(punches.sent),
                static_cast<long long>(punches.acknowledged),
                static_cast<long long>(punches.resent), static_cast<long long>(pending),
                static_cast<long long>(punches.commandLines));
  out += line;
  return out;
}

}  // namespace velto::sim
