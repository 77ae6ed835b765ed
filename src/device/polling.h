// Command polling: terminals ask /iclock/getrequest for work; at most every 120 seconds the
// answer asks for the attendance records since the terminal's last sync.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "http/handler.h"
#include "store/record_store.h"

namespace velto::device {

// Seconds that must pass after a terminal's last sync before it is asked again.
inline constexpr int64_t kSyncThresholdSeconds = 120;

// "C:<id>:DATA QUERY ATTLOG StartTime=<from>\tEndTime=<to>" with terminal time texts. Takes
// the next id from `lastRequestId` (shared by all terminals; wraps at the 32-bit limit).
std::string getQueryCommand(std::atomic<int32_t>& lastRequestId, int64_t from, int64_t to);

void handleGetRequest(store::Store& db, std::atomic<int32_t>& lastRequestId,
                      http::ResponseWriter& res, http::Request& req);

// Command results are acknowledged and otherwise ignored.
void handleDeviceCommand(http::ResponseWriter& res, http::Request& req);

}  // namespace velto::device
