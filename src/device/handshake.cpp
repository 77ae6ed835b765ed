/*
 * Answers a terminal's start-up request with a text of key=value rows. The handler reads the
 * serial number and protocol version from the query, sets the headers, looks up the terminal's
 * latest record time and passes it to the document builder, which turns it into a stamp and picks
 * one of two layouts. The start of 2010 serves both as the default time and as the limit that
 * decides the stamp, so a terminal without a known record gets stamp 0.
 */
#include "device/handshake.h"

#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"

namespace velto::device {
namespace {

// Every value below is what terminals expect to read; fixed, do not change.
constexpr std::string_view kOldTransFlag = "111111111111";
// Names are separated by tabs, so the first literal ends in one to keep FACE and UserPic apart
// where the two join.
constexpr std::string_view kNewTransFlag =
    "TransData AttLog\tOpLog\tAttPhoto\tEnrollUser\tChgUser\tEnrollFP\tChgFP\tFPImag\tFACE\t"
    "UserPic\tBioPhoto";
// The block is appended as it stands, so each row carries its own line feed.
constexpr std::string_view kCommonRows =
    "ErrorDelay=120\n"
    "Delay=10\n"
    "TransTimes=\n"
    "TransInterval=1\n"
    "Realtime=1\n"
    "PushOptionsFlag=1\n"
    "SyncTime=0\n"
    "ServerVer=2.2.14\n"
    "PushProtVer=2.4.1\n"
    "TimeZone=120\n"
    "MultiBioDataSupport=0:0:1:0:0:0:0:0:1:1\n"
    "ServerName=VELTO\n";

int64_t stampLimit() { return base::getUnixTime("2010-01-01", "00:00:00").value_or(0); }

void appendRow(std::string& doc, std::string_view key, int64_t value) {
  doc.append(key).push_back('=');
  base::appendInt(doc, value);
  doc.push_back('\n');
}

}  // namespace

std::string getOptionsDocument(std::string_view serialNumber, std::string_view pushVer,
                               int64_t attlogTimestamp) {
  std::string doc = base::formatText("GET OPTION FROM: %s\n", {serialNumber});
  // The comparison is strict: a time equal to the limit gives 0, one second later gives 9999.
  const int64_t stamp = stampLimit() < attlogTimestamp ? 9999 : 0;
  // string_view compares as unsigned bytes, a proper prefix being the smaller.
  const bool newLayout = pushVer > std::string_view("2.0.0");
  // An empty version and "2.0.0" itself land here; "2.0.1" does not.
  if (!newLayout) base::logPlain("protocol version requires old timestamp format");

  appendRow(doc, "Stamp", stamp);
  appendRow(doc, "OpStamp", 9999);
  if (newLayout) {
    appendRow(doc, "PhotoStamp", 9999);
    // The attendance stamp goes out twice in this layout, as Stamp above and as ATTLOGStamp here.
    const std::pair<std::string_view, int64_t> tables[] = {
        {"ATTLOG", stamp}, {"OPERLOG", 9999}, {"ATTPHOTO", 9999},
        {"BIODATA", 9999}, {"IDCARD", 9999},  {"ERRORLOG", 9999}};
    for (const auto& [table, value] : tables) {
      base::appendFormatted(doc, "%sStamp=%d\n", {table, value});
    }
    doc.append("TransFlag=").append(kNewTransFlag).push_back('\n');
  } else {
    appendRow(doc, "PhotoStamp", 0);
    appendRow(doc, "BioDataStamp", 0);
    appendRow(doc, "IdCardStamp", 0);
    appendRow(doc, "ErrorLogStamp", 0);
    doc.append("TransFlag=").append(kOldTransFlag).push_back('\n');
  }
  doc.append(kCommonRows);
  return doc;
}

void handleInitInfoRequest(store::Store& db, http::ResponseWriter& res, http::Request& req) {
  const std::string_view serialNo = req.query().get("SN");
  const std::string_view pushVer = req.query().get("pushver");
  base::logf(serialNo, "CDATA Info Request (protocol v%s)", {pushVer});

  res.header().set("Content-Type", "text/plain");
  const std::string currentDate = base::getCurrentDateHeader();
  base::logPlain("Reporting server time as: %s\n", {currentDate});
  res.header().set("Date", currentDate);

  // Checked after the headers are set, so the 400 answer carries the server time too.
  if (serialNo.empty()) {
    base::logPlain("rejecting request because device serial number is blank");
    res.writeHeader(400);
    res.write("error");
    return;
  }

  int64_t attlogTimestamp = stampLimit();
  // Only the record stored last counts; a failed look-up leaves the default.
  if (auto latest = db.findLatestRecordTime(serialNo)) attlogTimestamp = *latest;
  base::logf(serialNo, "Using '%d' as last record timestamp", {attlogTimestamp});

  const std::string response = getOptionsDocument(serialNo, pushVer, attlogTimestamp);
  base::logPlain("Responding with: %s\n", {response});
  res.writeHeader(200);
  res.write(response);
}

}  // namespace velto::device
