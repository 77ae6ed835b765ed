#include "device/polling.h"

#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"

namespace velto::device {
namespace {

void reply(http::ResponseWriter& res, int status, std::string_view body) {
  res.writeHeader(status);
  res.write(body);
}

}  // namespace

std::string getQueryCommand(std::atomic<int32_t>& lastRequestId, int64_t from, int64_t to) {
  // Atomic increments wrap; the id is the incremented value, so after 2147483647 comes
  // -2147483648.
  const int32_t previous = lastRequestId.fetch_add(1);
  // Adding as unsigned avoids signed overflow, which is undefined; a counter at 0 gives id 1.
  const auto id = static_cast<int32_t>(static_cast<uint32_t>(previous) + 1u);
  return base::formatText("C:%d:DATA QUERY ATTLOG StartTime=%s\tEndTime=%s",
                          {id, base::getTimestampInTerminalFormat(from),
                           base::getTimestampInTerminalFormat(to)});
}

void handleGetRequest(store::Store& db, std::atomic<int32_t>& lastRequestId,
                      http::ResponseWriter& res, http::Request& req) {
  const std::string serialNo(req.query().get("SN"));
  res.header().set("Content-Type", "text/plain");
  const std::string date = base::getCurrentDateHeader();
  base::logPlain("Reporting server time as: %s\n", {date});
  res.header().set("Date", date);

  if (serialNo.empty()) {
    base::logPlain("rejecting request because device serial number is blank");
    reply(res, 400, "error");
    return;
  }

  const int64_t now = base::nowUnix();
  const std::optional<int64_t> first = db.findLastSyncTime(serialNo);
  // A poll that writes is answered once its write is committed (or has failed, which the
  // answer ignores): a terminal that polls again, or a velto restarted right after the
  // answer, finds the new time. The reply waits without a thread; the writes of the polls
  // waiting meanwhile share one commit.
  if (!first) {
    base::logf(serialNo, "This is the first time this device synced. Asking for all records");
    res.sendAfter([&db, row = store::LastSync{serialNo, now}](http::ResponseWriter::Release send) {
      db.insertLastSyncThen(row, std::move(send));
    });
    reply(res, 200, getQueryCommand(lastRequestId, 0, now));
    return;
  }

  const int64_t stored = *first;
  // Written as a difference check so that a stored time near the 64-bit limit cannot overflow.
  const bool due = stored <= INT64_MAX - kSyncThresholdSeconds &&
                   now >= stored + kSyncThresholdSeconds;
  if (!due) {
    reply(res, 200, "OK");
    return;
  }
  base::logf(serialNo, "Asking for new records since %s",
             {base::getTimestampInTerminalFormat(stored)});
  const std::string command = getQueryCommand(lastRequestId, stored, now);
  res.sendAfter([&db, serialNo, now](http::ResponseWriter::Release send) {
    db.updateLastSyncThen(serialNo, now, std::move(send));
  });
  reply(res, 200, command);
}

void handleDeviceCommand(http::ResponseWriter& res, http::Request&) { reply(res, 200, "OK"); }

}  // namespace velto::device
