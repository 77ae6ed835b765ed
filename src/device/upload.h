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

// Punches of one upload committed per transaction: a long upload is stored in slices of this
// many, so that a push waits behind one slice at most, never behind a whole re-sent history
// (a transaction of 20,000 rows holds the write lock for tens of milliseconds).
inline constexpr size_t kPunchesPerSlice = 1000;

// Stores the punches of `lines` that are new, slice by slice, and logs one line per input
// line of a committed slice (and every malformed line). Gives the store's failure, in which
// case the slices before the failed one are stored and the rest is not; the terminal sends
// the upload again and the stored punches are then skipped as duplicates.
base::Status upsertRecords(store::Store& db, std::string_view serialNumber,
                           const std::vector<std::string>& lines);

void HandleCDATAPush(store::Store& db, http::ResponseWriter& res, http::Request& req);

}  // namespace velto::device
