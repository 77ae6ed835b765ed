// Attendance uploads: terminals post their ATTLOG table to /iclock/cdata, one punch per line.
// Every punch is stored once per terminal, employee and instant, and the upload is only
// acknowledged ("OK:<lines>") once all of its punches are committed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"
#include "store/record_store.h"

namespace velto::device {

// Reads one upload line: employee number, tab, "date time", further fields ignored.
// Gives nothing for a line that does not hold a usable punch.
std::optional<store::Punch> readPunch(std::string_view line);

// Stores the punches of `lines` that are new and logs one line per input line. Gives the
// store's failure, in which case nothing was stored.
base::Status upsertRecords(store::Store& db, std::string_view serialNumber,
                           const std::vector<std::string>& lines);

void HandleCDATAPush(store::Store& db, http::ResponseWriter& res, http::Request& req);

}  // namespace velto::device
