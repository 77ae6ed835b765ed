// Counters of a simulation run: requests, errors and latencies per route, errors by kind,
// and what became of the punches. Used from the one I/O thread only, so nothing is locked.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace velto::sim {

enum class Route { kHandshake, kPoll, kPush, kCommandUpload, kDeviceCmd, kRecords, kCount };

// Why a request failed. kReply (status 200 but a body the protocol does not allow) is a
// fault of the server; the other kinds are recovered by trying again.
enum class ErrorKind { kNone, kConnect, kTimeout, kClosed, kStatus, kReply, kCount };

const char* routeName(Route r);
const char* errorName(ErrorKind e);

struct LatencySummary {
  double p50Ms = 0, p90Ms = 0, p99Ms = 0, maxMs = 0;
};

// The nearest-rank percentiles of the samples (microseconds); all zero when there are none.
LatencySummary summarizeLatencies(std::vector<uint32_t> samples);

struct PunchCounts {
  int64_t generated = 0;
  int64_t sent = 0;          // distinct punches sent at least once
  int64_t acknowledged = 0;  // distinct punches acknowledged
  int64_t resent = 0;  // lines sent again for a punch whose earlier upload was not acknowledged
  int64_t commandLines = 0;  // lines uploaded in answer to sync commands
};

class Stats {
 public:
  void record(Route r, ErrorKind e, uint32_t micros);
  // A poll answered with a command (velto wrote its sync time first) or "OK" (nothing
  // written), also recorded as a poll: their latencies apart, as the "poll-cmd" and "poll-ok"
  // lines of the report.
  void recordPollAnswer(bool command, uint32_t micros) {
    (command ? pollCommandLatencies_ : pollOkLatencies_).push_back(micros);
  }

  int64_t requests() const;
  int64_t errors() const;
  int64_t errorsOf(ErrorKind e) const { return errorsByKind_[static_cast<size_t>(e)]; }

  PunchCounts punches;
  int64_t pending = 0;  // punches made and not acknowledged yet

  // Summary lines for standard output.
  std::string report() const;

 private:
  static constexpr size_t kRoutes = static_cast<size_t>(Route::kCount);
  std::array<int64_t, kRoutes> requests_{};
  std::array<int64_t, kRoutes> routeErrors_{};
  std::array<std::vector<uint32_t>, kRoutes> latencies_;
  std::vector<uint32_t> pollCommandLatencies_;
  std::vector<uint32_t> pollOkLatencies_;
  std::array<int64_t, static_cast<size_t>(ErrorKind::kCount)> errorsByKind_{};
};

}  // namespace velto::sim
