// The /records handler: checks its three parameters, then streams the matching records
// from the store into the reply in pieces, never holding the whole array in memory.
#include "api/records_api.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/json_writer.h"
#include "base/clock.h"
#include "base/log.h"

namespace velto::api {
namespace {

// Rows are gathered locally and handed over in pieces of about this size. Well above the
// writer's 2048-byte threshold, so small replies keep their Content-Length and a read
// failure before the first hand-over can still be answered with an error status.
constexpr size_t kPieceBytes = 32 * 1024;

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

  writeRecordsReply(res, [&](const std::function<void(const store::Record&)>& visit) {
    return db.forEachRecordInRange(sn, *from, *to, visit);
  });
}

void writeRecordsReply(http::ResponseWriter& res, const RecordScan& scan) {
  std::string piece;
  piece.reserve(kPieceBytes + 1024);
  bool anyRecord = false;
  bool handedOver = false;
  const store::Store::ScanEnd end = scan([&](const store::Record& record) {
    piece.push_back(anyRecord ? ',' : '[');
    anyRecord = true;
    appendRecordJson(piece, record);
    if (piece.size() >= kPieceBytes) {
      res.write(piece);
      piece.clear();
      handedOver = true;
    }
  });

  switch (end) {
    case store::Store::ScanEnd::kNotStarted:
      res.write("null\n");
      return;
    case store::Store::ScanEnd::kFailed:
      // A shortened array must not pass for the whole answer.
      if (!handedOver && !res.headerSent()) {
        return writeError(res, kStatusUnavailable, kReadFailed);
      }
      throw http::AbandonRequest("reading records failed");
    case store::Store::ScanEnd::kComplete:
      break;
  }
  piece.append(anyRecord ? "]\n" : "[]\n");
  res.write(piece);
}

}  // namespace velto::api
