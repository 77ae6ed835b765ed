// The /records handler: checks its three parameters, then reads the matching records into
// a spool (memory, then a temporary file) and streams the reply from it.
#include "api/records_api.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/json_writer.h"
#include "api/spool.h"
#include "base/clock.h"
#include "base/log.h"

namespace velto::api {
namespace {

// Reply texts, fixed, do not change.
constexpr std::string_view kBadFrom = "Invalid 'from' timestamp format";
constexpr std::string_view kBadTo = "Invalid 'to' timestamp format";
constexpr std::string_view kBadSn = "Invalid or missing 'sn' parameter";
constexpr std::string_view kReadFailed = "failed to read records";
constexpr int kStatusBadRequest = 400;
constexpr int kStatusUnavailable = 503;

void writeError(http::ResponseWriter& res, int status, std::string_view message) {
  std::string body;
  appendErrorJson(body, message);
  body.push_back('\n');
  res.writeHeader(status);
  res.write(body);
}

}  // namespace

void handleGetRecordRequest(store::Store& db, http::ResponseWriter& res, http::Request& req) {
  res.header().add("Content-Type", "application/json");

  const http::QueryValues& query = req.query();
  const std::optional<int64_t> from = base::parseDecimalInt64(query.get("from"));
  if (!from) return writeError(res, kStatusBadRequest, kBadFrom);
  const std::optional<int64_t> to = base::parseDecimalInt64(query.get("to"));
  if (!to) return writeError(res, kStatusBadRequest, kBadTo);
  const std::string_view sn = query.get("sn");
  if (sn.empty()) return writeError(res, kStatusBadRequest, kBadSn);

  base::logf(req.remoteAddr(), "Download request: sn=%s from=%d to=%d", {sn, *from, *to});

  writeRecordsReply(res, [&](const std::function<void(const store::Record&)>& visit,
                             const std::function<void()>& restart) {
    return db.forEachRecordInRange(sn, *from, *to, visit, restart);
  });
}

void writeRecordsReply(http::ResponseWriter& res, const RecordScan& scan) {
  // The whole array is produced before anything is sent: the store's read lock is held
  // only while rows are read, however slowly the client takes the reply, and a read
  // failure is always known before the first byte goes out.
  Spool spool;
  bool anyRecord = false;
  const store::Store::ScanEnd end = scan(
      [&](const store::Record& record) {
        std::string& out = spool.buffer();
        out.push_back(anyRecord ? ',' : '[');
        anyRecord = true;
        appendRecordJson(out, record);
        spool.flushIfFull();
      },
      [&] {
        spool.clear();
        anyRecord = false;
      });

  switch (end) {
    case store::Store::ScanEnd::kNotStarted:
      res.write("null\n");
      return;
    case store::Store::ScanEnd::kFailed:
      // A shortened array must not pass for the whole answer.
      return writeError(res, kStatusUnavailable, kReadFailed);
    case store::Store::ScanEnd::kComplete:
      break;
  }
  if (!spool.status().isOk()) {
    base::logLine("records reply could not be buffered: " + spool.status().message());
    return writeError(res, kStatusUnavailable, kReadFailed);
  }
  spool.buffer().append(anyRecord ? "]\n" : "[]\n");
  // Reading the spooled reply back can only fail on a broken disk; by then the header is
  // out, so the reply is cut rather than ended.
  if (!spool.sendTo(res)) throw http::AbandonRequest("reading the spooled records reply failed");
}

}  // namespace velto::api
