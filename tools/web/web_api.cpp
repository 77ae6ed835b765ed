// The API's handlers: parameters checked first (400 with a message), then the figures under
// their shared lock, then the rows read back.
#include "web_api.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <charconv>
#include <ctime>
#include <map>
#include <mutex>

#include "admin_time.h"
#include "api/json_writer.h"
#include "archive_count.h"
#include "base/zoned_time.h"
#include "csv.h"
#include "export_punches.h"
#include "local_days.h"
#include "metrics.h"
#include "punch_rows.h"
#include "store/file/file_state.h"
#include "velto_probe.h"
#include "web_statements.h"

namespace velto::web {
namespace {

constexpr int64_t kPunchesDefault = 500, kPunchesMax = 5000;
constexpr int64_t kFeedDefault = 1000, kFeedMax = 5000;
constexpr size_t kDayMax = 20000;   // punches of one terminal or employee on one day
constexpr size_t kCsvPage = 2000;   // punches per read transaction of a download

// Records the status a handler sets, for the request counters.
class StatusRecorder : public http::ResponseWriter {
 public:
  explicit StatusRecorder(http::ResponseWriter& inner) : inner_(inner) {}
  http::Headers& header() override { return inner_.header(); }
  void writeHeader(int status) override {
    if (!status_) status_ = status;
    inner_.writeHeader(status);
  }
  void write(std::string_view data) override {
    if (!status_) status_ = 200;
    inner_.write(data);
  }
  bool headerSent() const override { return inner_.headerSent(); }
  void sendAfter(std::function<void(Release release)> start) override {
    inner_.sendAfter(std::move(start));
  }
  int status() const { return status_ ? status_ : 200; }

 private:
  http::ResponseWriter& inner_;
  int status_ = 0;
};

void writeJson(http::ResponseWriter& res, int status, const std::string& body) {
  res.header().set("Content-Type", "application/json");
  res.header().set("Cache-Control", "no-store");
  res.writeHeader(status);
  res.write(body);
}

void writeError(http::ResponseWriter& res, int status, std::string_view message) {
  std::string body;
  api::appendErrorJson(body, message);
  body.push_back('\n');
  writeJson(res, status, body);
}

std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Every value of `key`, each cut at commas; empty items left out.
std::vector<std::string> listOf(const http::QueryValues& q, std::string_view key) {
  std::vector<std::string> out;
  for (std::string_view v : q.all(key)) {
    while (!v.empty()) {
      const size_t comma = v.find(',');
      const std::string_view item = v.substr(0, comma);
      if (!item.empty()) out.emplace_back(item);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

// An optional integer parameter; false (with the 400 written) when present and not one.
bool optionalInt(http::ResponseWriter& res, const http::QueryValues& q, std::string_view key,
                 std::optional<int64_t>& out) {
  if (!q.has(key)) return true;
  out = parseInt(q.get(key));
  if (!out) writeError(res, 400, "Invalid '" + std::string(key) + "' parameter: an integer is expected");
  return out.has_value();
}

bool limitOf(http::ResponseWriter& res, const http::QueryValues& q, int64_t fallback, int64_t max,
             int64_t& limit) {
  std::optional<int64_t> given;
  if (!optionalInt(res, q, "limit", given)) return false;
  limit = given.value_or(fallback);
  if (limit < 1 || limit > max) {
    writeError(res, 400, "Invalid 'limit' parameter: 1 to " + std::to_string(max));
    return false;
  }
  return true;
}

bool dayOf(http::ResponseWriter& res, const http::QueryValues& q, int64_t now, int32_t& day) {
  if (!q.has("date")) {
    day = localDayOf(now);
    return true;
  }
  const auto parsed = parseLocalDay(q.get("date"));
  if (!parsed) {
    writeError(res, 400, "Invalid 'date' parameter: YYYY-MM-DD is expected");
    return false;
  }
  day = *parsed;
  return true;
}

void appendOptionalString(std::string& out, const std::optional<std::string>& s) {
  if (s) api::appendJsonString(out, *s);
  else out += "null";
}

void appendOptionalInt(std::string& out, const std::optional<int64_t>& v) {
  if (v) api::appendJsonInt(out, *v);
  else out += "null";
}

void appendPunch(std::string& out, const FeedChange& p, const char* kind = nullptr) {
  out += '{';
  if (kind) {
    out += "\"kind\":\"";
    out += kind;
    out += "\",";
  }
  out += "\"id\":";
  api::appendJsonInt(out, p.id);
  out += ",\"serial_number\":";
  appendOptionalString(out, p.serial);
  out += ",\"employee_number\":";
  appendOptionalString(out, p.employee);
  out += ",\"time\":";
  appendOptionalInt(out, p.time);
  out += ",\"date\":";
  appendOptionalString(out, p.date);
  out += ",\"clock\":";
  appendOptionalString(out, p.clock);
  out += '}';
}

// The punches' cursor: "<time>:<id>" of the last punch given.
std::string positionText(const PunchPosition& p) {
  return std::to_string(p.time) + ":" + std::to_string(p.id);
}
std::optional<PunchPosition> parsePosition(std::string_view s) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto time = parseInt(s.substr(0, colon));
  auto id = parseInt(s.substr(colon + 1));
  if (!time || !id) return std::nullopt;
  return PunchPosition{*time, *id};
}

std::vector<ChosenPunch> chosenOf(const PunchFigures& f, const std::vector<FigurePunch>& list) {
  std::vector<ChosenPunch> out;
  out.reserve(list.size());
  for (const auto& p : list) out.push_back({p, f.serialName(p.serial), f.employeeName(p.employee)});
  return out;
}

int64_t wallClock() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

WebApi::WebApi(SharedFigures& shared, StoreFollower& follower, ReadConnections& connections,
               WebOptions options)
    : shared_(shared),
      follower_(follower),
      connections_(connections),
      writerFirst_(connections.path()),
      options_(std::move(options)) {
  if (!options_.now) options_.now = wallClock;
}

void WebApi::add(http::Router& router, const std::string& path, Route route, bool heavy) {
  router.handle(
      path,
      [this, path, route](http::ResponseWriter& res, http::Request& req) {
        StatusRecorder recorder(res);
        if (req.method() != "GET" && req.method() != "HEAD") {
          res.header().set("Allow", "GET, HEAD");
          writeError(recorder, 405, "Only GET is served");
        } else {
          (this->*route)(recorder, req);
        }
        counters_.count(path, recorder.status());
      },
      http::RouteOptions{.heavy = heavy});
}

void WebApi::registerRoutes(http::Router& router) {
  add(router, "/api/v1/terminals", &WebApi::terminals);
  add(router, "/api/v1/punches", &WebApi::punches);
  add(router, "/api/v1/punches.csv", &WebApi::punchesCsv, true);
  // The feed is read whole by integrators, request after request: it runs in the worker pool,
  // whose threads velto's own serving threads preempt on this machine's shared cores.
  add(router, "/api/v1/feed", &WebApi::feed, true);
  add(router, "/api/v1/hourly", &WebApi::hourly);
  add(router, "/api/v1/day", &WebApi::day);
  add(router, "/healthz", &WebApi::healthz);
  add(router, "/metrics", &WebApi::metrics);
}

bool WebApi::ready(http::ResponseWriter& res) {
  if (follower_.ready()) return true;
  res.header().set("Retry-After", "5");
  const std::string error = follower_.error();
  writeError(res, 503, error.empty() ? "velto-web is still reading the store" : error);
  return false;
}

void WebApi::terminals(http::ResponseWriter& res, http::Request&) {
  if (!ready(res)) return;
  const int64_t now = options_.now();
  std::vector<TerminalFigures> list;
  {
    std::shared_lock lock(shared_.mutex);
    list = shared_.figures.terminals(localDayOf(now));
  }
  std::string body = "{\"now\":";
  api::appendJsonInt(body, now);
  body += ",\"silent_after\":";
  api::appendJsonInt(body, options_.silentAfter);
  body += ",\"terminals\":[";
  bool first = true;
  for (const auto& t : list) {
    if (!first) body += ',';
    first = false;
    const bool silent = !t.lastSync || admin::secondsSince(now, *t.lastSync) > options_.silentAfter;
    body += "{\"serial_number\":";
    api::appendJsonString(body, t.serialNumber);
    body += ",\"last_sync\":";
    appendOptionalInt(body, t.lastSync);
    body += ",\"last_punch\":";
    appendOptionalInt(body, t.lastPunch);
    body += ",\"punches_today\":";
    api::appendJsonInt(body, t.punchesToday);
    body += ",\"punches_7d\":";
    api::appendJsonInt(body, t.punches7d);
    body += ",\"silent\":";
    body += silent ? "true" : "false";
    body += ",\"silent_since\":";
    appendOptionalInt(body, silent ? t.lastSync : std::nullopt);
    body += '}';
  }
  body += "]}\n";
  writeJson(res, 200, body);
}

void WebApi::punches(http::ResponseWriter& res, http::Request& req) {
  const http::QueryValues& q = req.query();
  PunchFilter filter;
  int64_t limit = 0;
  if (!optionalInt(res, q, "from", filter.from) || !optionalInt(res, q, "to", filter.to) ||
      !limitOf(res, q, kPunchesDefault, kPunchesMax, limit)) {
    return;
  }
  std::optional<PunchPosition> after;
  if (q.has("cursor")) {
    after = parsePosition(q.get("cursor"));
    if (!after) return writeError(res, 400, "Invalid 'cursor' parameter");
  }
  filter.serials = listOf(q, "sn");
  filter.employees = listOf(q, "employee");
  if (!ready(res)) return;
  std::vector<ChosenPunch> chosen;
  bool more = false;
  {
    std::shared_lock lock(shared_.mutex);
    chosen = chosenOf(shared_.figures, shared_.figures.list(filter, after, static_cast<size_t>(limit), more));
  }
  std::string error;
  auto db = connections_.take(error);
  if (!db) return writeError(res, 503, error);
  writerFirst_.await();
  const auto rows = readPunchRows(db->get(), chosen);
  if (!rows) return writeError(res, 503, std::string("cannot read the store: ") + sqlite3_errmsg(db->get()));
  std::string body = "{\"punches\":[";
  for (size_t i = 0; i < rows->size(); ++i) {
    if (i) body += ',';
    appendPunch(body, (*rows)[i]);
  }
  body += "],\"next_cursor\":";
  if (more && !chosen.empty()) {
    api::appendJsonString(body, positionText({chosen.back().punch.time, chosen.back().punch.id}));
  } else {
    body += "null";
  }
  body += "}\n";
  writeJson(res, 200, body);
}

void WebApi::punchesCsv(http::ResponseWriter& res, http::Request& req) {
  const http::QueryValues& q = req.query();
  PunchFilter filter;
  if (!optionalInt(res, q, "from", filter.from) || !optionalInt(res, q, "to", filter.to)) return;
  filter.serials = listOf(q, "sn");
  filter.employees = listOf(q, "employee");
  if (!ready(res)) return;
  std::string error;
  auto db = connections_.take(error);
  if (!db) return writeError(res, 503, error);
  res.header().set("Content-Type", "text/csv; charset=utf-8");
  res.header().set("Content-Disposition", "attachment; filename=\"punches.csv\"");
  res.header().set("Cache-Control", "no-store");
  std::string out = admin::kExportCsvHeader;
  std::optional<PunchPosition> after;
  for (bool more = true; more;) {
    std::vector<ChosenPunch> chosen;
    {
      std::shared_lock lock(shared_.mutex);
      chosen = chosenOf(shared_.figures, shared_.figures.list(filter, after, kCsvPage, more));
    }
    if (chosen.empty()) break;
    after = PunchPosition{chosen.back().punch.time, chosen.back().punch.id};
    writerFirst_.await();
    const auto rows = readPunchRows(db->get(), chosen);
    if (!rows) {
      // Before the first byte a failure is a plain 503; later the reply can only be cut short.
      if (!res.headerSent()) return writeError(res, 503, "cannot read the store");
      return;
    }
    for (const auto& r : *rows) {
      admin::appendCsvField(out, r.serial.value_or(""));
      out += ',';
      admin::appendCsvField(out, r.employee.value_or(""));
      out += ',';
      out += std::to_string(r.time.value_or(0));
      out += ',';
      admin::appendCsvField(out, r.date.value_or("") + " " + r.clock.value_or(""));
      out += "\r\n";
    }
    if (!res.headerSent()) res.writeHeader(200);
    res.write(out);
    out.clear();
  }
  if (!res.headerSent()) res.writeHeader(200);
  if (!out.empty()) res.write(out);
}

void WebApi::feed(http::ResponseWriter& res, http::Request& req) {
  const http::QueryValues& q = req.query();
  int64_t limit = 0;
  if (!limitOf(res, q, kFeedDefault, kFeedMax, limit)) return;
  std::optional<FeedCursor> cursor;
  if (q.has("cursor")) {
    cursor = decodeCursor(q.get("cursor"));
    if (!cursor) return writeError(res, 400, "Invalid 'cursor' parameter");
  }
  std::string error;
  auto db = connections_.take(error);
  if (!db) return writeError(res, 503, error);
  writerFirst_.await();
  const FeedPage page = readFeed(db->get(), cursor, limit);
  if (page.outcome == FeedPage::Outcome::kGone) return writeError(res, 410, page.message);
  if (page.outcome == FeedPage::Outcome::kFailed) return writeError(res, 503, page.message);
  std::string body = "{\"changes\":[";
  for (size_t i = 0; i < page.changes.size(); ++i) {
    if (i) body += ',';
    appendPunch(body, page.changes[i], page.changes[i].deleted ? "deleted" : "stored");
  }
  body += "],\"cursor\":";
  api::appendJsonString(body, encodeCursor(page.cursor));
  body += "}\n";
  writeJson(res, 200, body);
}

void WebApi::hourly(http::ResponseWriter& res, http::Request& req) {
  int32_t day = 0;
  if (!dayOf(res, req.query(), options_.now(), day) || !ready(res)) return;
  std::vector<int64_t> hours;
  {
    std::shared_lock lock(shared_.mutex);
    hours = shared_.figures.hourly(day);
  }
  std::string body = "{\"date\":";
  api::appendJsonString(body, localDayName(day));
  body += ",\"hours\":[";
  for (size_t h = 0; h < hours.size(); ++h) {
    if (h) body += ',';
    api::appendJsonInt(body, hours[h]);
  }
  body += "]}\n";
  writeJson(res, 200, body);
}

void WebApi::day(http::ResponseWriter& res, http::Request& req) {
  const http::QueryValues& q = req.query();
  int32_t day = 0;
  if (!dayOf(res, q, options_.now(), day)) return;
  const bool bySerial = q.has("sn") && !q.get("sn").empty();
  const bool byEmployee = q.has("employee") && !q.get("employee").empty();
  if (bySerial == byEmployee) return writeError(res, 400, "One of 'sn' and 'employee' is required");
  if (!ready(res)) return;
  PunchFilter filter{localDayStart(day), localDayStart(day + 1), {}, {}};
  (bySerial ? filter.serials : filter.employees).emplace_back(q.get(bySerial ? "sn" : "employee"));
  std::vector<ChosenPunch> chosen;
  bool more = false;
  {
    std::shared_lock lock(shared_.mutex);
    chosen = chosenOf(shared_.figures, shared_.figures.list(filter, std::nullopt, kDayMax, more));
  }
  std::string error;
  auto db = connections_.take(error);
  if (!db) return writeError(res, 503, error);
  writerFirst_.await();
  const auto rows = readPunchRows(db->get(), chosen);
  if (!rows) return writeError(res, 503, "cannot read the store");
  struct Span {
    int64_t first = 0, last = 0, punches = 0;
  };
  std::map<std::string, Span> employees;
  std::string body = "{\"date\":";
  api::appendJsonString(body, localDayName(day));
  body += ",\"punches\":[";
  for (size_t i = 0; i < rows->size(); ++i) {
    const FeedChange& r = (*rows)[i];
    if (i) body += ',';
    appendPunch(body, r);
    auto [it, fresh] = employees.try_emplace(*r.employee, Span{*r.time, *r.time, 0});
    it->second.first = std::min(it->second.first, *r.time);
    it->second.last = std::max(it->second.last, *r.time);
    ++it->second.punches;
  }
  body += "],\"employees\":[";
  bool first = true;
  for (const auto& [employee, span] : employees) {
    if (!first) body += ',';
    first = false;
    body += "{\"employee_number\":";
    api::appendJsonString(body, employee);
    body += ",\"first\":";
    api::appendJsonInt(body, span.first);
    body += ",\"last\":";
    api::appendJsonInt(body, span.last);
    body += ",\"punches\":";
    api::appendJsonInt(body, span.punches);
    body += '}';
  }
  body += "]}\n";
  writeJson(res, 200, body);
}

void WebApi::healthz(http::ResponseWriter& res, http::Request&) {
  std::string store;
  {
    std::string error;
    auto db = connections_.take(error);
    if (!db) {
      store = error;
    } else {
      store::ReadSnapshot snapshot(db->get());
      auto stmt = prepareRead(db->get(), sql::kMaxRowid);
      if (snapshot.begin() != SQLITE_OK || !stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) {
        store = std::string("cannot read the store: ") + sqlite3_errmsg(db->get());
      }
    }
  }
  if (store.empty() && !follower_.ready()) store = "still reading the store";
  const std::string velto = probeVelto(options_.veltoHost, options_.veltoPort, options_.probeTimeout);
  std::string body = "{\"status\":";
  api::appendJsonString(body, store.empty() && velto.empty() ? "ok" : "failing");
  body += ",\"store\":";
  api::appendJsonString(body, store.empty() ? "ok" : store);
  body += ",\"velto\":";
  api::appendJsonString(body, velto.empty() ? "ok" : velto);
  body += "}\n";
  writeJson(res, store.empty() && velto.empty() ? 200 : 503, body);
}

void WebApi::metrics(http::ResponseWriter& res, http::Request&) {
  if (!ready(res)) return;
  const int64_t now = options_.now();
  // velto-admin's figures, taken from memory where velto-admin reads the file: counting the
  // live rows over the deleted_at index would hold velto's commits for the length of a read
  // of the whole index.
  admin::MetricsSnapshot m;
  {
    std::shared_lock lock(shared_.mutex);
    m.punchesStored = static_cast<int64_t>(shared_.figures.punchCount());
    for (const auto& t : shared_.figures.terminals(localDayOf(now))) {
      if (t.lastSync) m.terminals.push_back({t.serialNumber, *t.lastSync});
    }
  }
  struct stat st {};
  if (::stat(connections_.path().c_str(), &st) == 0) m.storeBytes = st.st_size;
  {
    std::string error;
    auto db = connections_.take(error);
    if (!db) return writeError(res, 503, error);
    writerFirst_.await();
    store::ReadSnapshot snapshot(db->get());
    if (snapshot.begin() != SQLITE_OK) return writeError(res, 503, "cannot read the store");
    auto stmt = prepareRead(db->get(), sql::kNewestLiveCreated);
    if (stmt && sqlite3_step(stmt.get()) == SQLITE_ROW) {
      const base::ZonedTime t =
          sqlite3_column_type(stmt.get(), 0) == SQLITE_INTEGER
              ? base::fromStoredInteger(sqlite3_column_int64(stmt.get(), 0))
              : base::parseStoredTimeText(columnText(stmt.get(), 0).value_or(""));
      if (t.unixSeconds != base::ZonedTime::kZeroUnixSeconds) m.lastStoredUnix = t.unixSeconds;
    }
    // The header's count of free pages, as velto-admin reads it.
    int64_t pages[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      auto pragma = prepareRead(db->get(), i == 0 ? sql::kFreelistCount : sql::kPageSize);
      if (!pragma || sqlite3_step(pragma.get()) != SQLITE_ROW) return writeError(res, 503, "cannot read the store");
      pages[i] = sqlite3_column_int64(pragma.get(), 0);
    }
    m.storeFreeBytes = pages[0] * pages[1];
  }
  m.punchesArchived = admin::readArchiveCount(connections_.path());
  const std::string dir = connections_.path().find('/') == std::string::npos
                              ? "."
                              : connections_.path().substr(0, connections_.path().rfind('/') + 1);
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) == 0) {
    m.filesystemAvailBytes = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
  }
  std::string body = admin::formatMetrics(m, now, options_.silentAfter);
  body += counters_.format();
  body +=
      "# HELP velto_web_figures_punches Punches velto-web holds in memory.\n"
      "# TYPE velto_web_figures_punches gauge\n"
      "velto_web_figures_punches " + std::to_string(m.punchesStored) + "\n"
      "# HELP velto_web_follower_rows_read_total Rows velto-web has read to keep its figures current.\n"
      "# TYPE velto_web_follower_rows_read_total counter\n"
      "velto_web_follower_rows_read_total " + std::to_string(follower_.rowsRead()) + "\n";
  res.header().set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  res.writeHeader(200);
  res.write(body);
}

}  // namespace velto::web
