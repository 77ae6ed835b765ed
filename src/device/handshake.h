// The terminal's start-up exchange: GET /iclock/cdata answered with the options document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/handler.h"
#include "store/record_store.h"

namespace velto::device {

// The options document for a terminal: the old layout for protocol versions up to "2.0.0"
// (byte-wise text comparison), the new one above. Logs one line for the old layout.
std::string getOptionsDocument(std::string_view serialNumber, std::string_view pushVer,
                               int64_t attlogTimestamp);

void handleInitInfoRequest(store::Store& db, http::ResponseWriter& res, http::Request& req);

}  // namespace velto::device
