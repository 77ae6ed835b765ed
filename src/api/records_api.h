// The records download: GET /records?sn=&from=&to= answers the stored punches of one
// terminal in a span of unix times as a JSON array, streamed out once it has been read.
#pragma once

#include <functional>

#include "http/handler.h"
#include "store/record_store.h"

namespace velto::api {

// Handler of /records; any method, the body is not read. Bad parameters get status 400
// with an error object; a store that cannot start the query gives "null" with status 200.
// When reading rows fails part-way the reply never looks complete: the rows are spooled
// before anything is sent, so the answer is status 503 with an error object. Should the
// spool fail while being sent, http::AbandonRequest is thrown so the server cuts the
// streamed reply. Safe to run concurrently; keeps no state.
void handleGetRecordRequest(store::Store& db, http::ResponseWriter& res, http::Request& req);

// Visits records in order and tells how the scan ended, as Store::forEachRecordInRange
// (which may call `restart` to start the visits again).
using RecordScan = std::function<store::Store::ScanEnd(
    const std::function<void(const store::Record&)>& visit, const std::function<void()>& restart)>;

// The reply part of the handler, after the parameters were accepted: runs `scan` and
// writes its records as the JSON array (or "null", or the failure handling above). Split
// out so the failure paths can be driven by a scan that fails on cue.
void writeRecordsReply(http::ResponseWriter& res, const RecordScan& scan);

}  // namespace velto::api
