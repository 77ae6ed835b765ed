/*
 * Takes the attendance rows a terminal pushes, stores them and answers with a count. The body is
 * cut into lines, each line is read as a punch or found malformed, and the punches go to the store
 * in one call. The status of that call decides the answer for the whole upload, while a malformed
 * line is just logged and does not hold up the others.
 */
#include "device/upload.h"

#include <unistd.h>

#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"

namespace velto::device {
namespace {

std::vector<std::string> splitLines(std::string_view data) {
  std::vector<std::string> pieces;
  for (std::string_view piece : base::splitAll(data, '\n')) pieces.emplace_back(piece);
  // A line holding just a carriage return is not empty, so it stays, is counted and is later
  // logged as malformed.
  return base::FilterStrings(pieces, base::IsNotEmptyString);
}

}  // namespace

// The line "17\t2024-03-01 08:30:00\t0" gives employee 17 with that date and time; fields after
// the second are ignored.
std::optional<store::Punch> readPunch(std::string_view line) {
  const auto parts = base::splitAll(line, '\t');
  if (parts.size() < 2) return std::nullopt;
  const auto dateTime = base::splitAll(parts[1], ' ');
  if (dateTime.size() < 2) return std::nullopt;
  store::Punch punch;
  punch.RecordEmployeeNumber = base::trimSpace(parts[0]);
  punch.RecordDate = base::trimSpace(dateTime[0]);
  // Trimming drops the carriage return of a line that ended in CR LF before the time is parsed.
  punch.RecordTime = base::trimSpace(dateTime[1]);
  const auto unixTime = base::getUnixTime(punch.RecordDate, punch.RecordTime);
  if (!unixTime) return std::nullopt;
  punch.RecordUnixTime = *unixTime;
  return punch;
}

base::Status upsertRecords(store::Store& db, std::string_view serialNumber,
                           const std::vector<std::string>& lines) {
  std::vector<store::Punch> punches;
  // Index of the line each punch came from: of three lines with the middle one malformed, it holds
  // 0 and 2.
  std::vector<size_t> lineOfPunch;
  punches.reserve(lines.size());
  lineOfPunch.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (auto punch = readPunch(lines[i])) {
      punches.push_back(std::move(*punch));
      lineOfPunch.push_back(i);
    }
  }

  // One transaction decides and stores the whole upload, so the log below tells what was
  // actually committed.
  std::vector<bool> duplicate;
  // On success duplicate must hold one flag per punch in the same order, because the loop below
  // indexes it with next.
  base::Status status = db.storeNewPunches(serialNumber, punches, duplicate);

  size_t next = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const bool isPunch = next < lineOfPunch.size() && lineOfPunch[next] == i;
    if (!isPunch) {
      base::logf(serialNumber, "Received malformed ATTLOG entry: %s", {lines[i]});
    } else if (status.isOk()) {
      base::logf(serialNumber,
                 duplicate[next] ? "Ignoring duplicate record: %s" : "Inserting record: %s",
                 {lines[i]});
    }
    // Advances after a failed store too, so that later malformed lines are still told apart from
    // punches.
    if (isPunch) ++next;
  }
  return status;
}

void HandleCDATAPush(store::Store& db, http::ResponseWriter& res, http::Request& req) {
  const std::string serialNo(req.query().get("SN"));
  const std::string table(req.query().get("table"));
  if (table != "ATTLOG") {
    base::logf(serialNo, "Received non-ATTLOG data for table: %s", {table});
    res.writeHeader(200);
    res.write("OK");
    return;
  }

  base::logf(serialNo, "Receiving CDATA push for %s", {table});
  std::string error;
  const std::optional<std::string> data = req.readBody(&error);
  if (!data) {
    // The upload did not arrive whole: store nothing, and do not let the terminal take
    // it for delivered.
    base::writeAll(STDOUT_FILENO, error + "\n");
    res.header().set("Content-Type", "text/plain");
    res.writeHeader(400);
    res.write("error");
    return;
  }

  const std::vector<std::string> lines = splitLines(*data);
  const base::Status stored = upsertRecords(db, serialNo, lines);
  if (!stored.isOk()) {
    // Nothing of this upload was stored; the terminal keeps the punches and sends them
    // again, and duplicates are skipped then.
    base::logf(serialNo, "Could not store the %d records of this upload, answering error: %s",
               {lines.size(), stored.message()});
    res.header().set("Content-Type", "text/plain");
    res.writeHeader(503);
    res.write("error");
    return;
  }

  // The count covers the non-empty lines received, malformed and duplicate ones included, not the
  // punches inserted.
  base::logf(serialNo, "Received %d records", {lines.size()});
  const std::string responseBody = base::formatText("OK:%d", {lines.size()});
  res.header().set("Content-Type", "text/plain");
  res.header().set("Content-Length", std::to_string(responseBody.size()));
  res.writeHeader(200);
  res.write(responseBody);
}

}  // namespace velto::device
