// Whole requests through the parser, the router and the handlers, against a store in a
// database file on tmpfs, as a connection would bring them (several may follow one another).
// Properties: no handler fails other than by abandoning its request; every reply has a known
// status; every /records body is one JSON value and a line feed, and a successful one holds
// exactly the live rows of its terminal in its range (the target's own query on its own
// connection), in ascending time; an upload answered "OK:<n>" counts its non-empty lines and
// has stored each punch of it under its terminal; and no punch is ever stored twice. The
// terminal, the span and the table the checks expect come from the target's own decoding of
// the query (query_reference.h), never from the parsing under test.
//
// Input: the bytes a client sends on one connection.
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/adms.h"
#include "base/log.h"
#include "device/upload.h"
#include "feed.h"
#include "http/dispatch.h"
#include "http/router.h"
#include "query_reference.h"
#include "store/record_store.h"
#include "store/sqlite/console.h"

namespace {

namespace http = velto::http;
using velto::fuzz::show;

// At most this many requests of one input are served, so that each run stays short.
constexpr int kMostRequests = 8;

class ParsedRequest final : public http::Request {
 public:
  ParsedRequest(http::RequestParser& parser, http::RequestTarget target)
      : parser_(parser), target_(target) {}

  std::string_view method() const override { return parser_.method(); }
  std::string_view target() const override { return parser_.target(); }
  std::string_view path() const override { return target_.path; }
  std::string_view rawQuery() const override { return target_.query; }
  const http::QueryValues& query() const override {
    if (!query_) query_ = http::parseQuery(target_.query);
    return *query_;
  }
  std::optional<std::string_view> header(std::string_view name) const override {
    return parser_.field(name);
  }
  std::string_view remoteAddr() const override { return "192.0.2.7:40312"; }
  unsigned version() const override { return parser_.version(); }
  std::optional<std::string> readBody(std::string* error) override {
    if (!parser_.is_done()) {  // the client sent no more
      if (error) *error = "unexpected EOF";
      return std::nullopt;
    }
    return std::exchange(parser_.body().data, std::string());
  }

 private:
  http::RequestParser& parser_;
  http::RequestTarget target_;
  mutable std::optional<http::QueryValues> query_;
};

class CollectedResponse final : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    FUZZ_CHECK(status >= 100 && status <= 999, std::to_string(status));
    if (!status_) status_ = status;
  }
  void write(std::string_view data) override { body_.append(data); }
  bool headerSent() const override { return body_.size() > 2048; }
  void sendAfter(std::function<void(Release release)> start) override { hold_ = std::move(start); }
  // As the session does once the handler has returned: starts what the reply waits for, and
  // returns once it is released.
  void waitForRelease() {
    if (!hold_) return;
    std::promise<void> released;
    hold_([&released] { released.set_value(); });
    released.get_future().wait();
  }

  int status() const { return status_.value_or(200); }
  const std::string& body() const { return body_; }

 private:
  http::Headers headers_;
  std::optional<int> status_;
  std::string body_;
  std::function<void(Release release)> hold_;
};

struct Service {
  std::filesystem::path dir;
  std::unique_ptr<velto::store::Store> db;
  std::unique_ptr<velto::app::ADMS> adms;
  http::Router router;
  sqlite3* check = nullptr;  // the target's own connection, for checks and clean-up
};
Service* service = nullptr;

int64_t count(const std::string& sql, const std::vector<std::string>& texts = {},
              std::optional<int64_t> number = std::nullopt) {
  sqlite3_stmt* stmt = nullptr;
  FUZZ_CHECK(sqlite3_prepare_v2(service->check, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK, sql);
  int i = 0;
  for (const auto& t : texts)
    sqlite3_bind_text(stmt, ++i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
  if (number) sqlite3_bind_int64(stmt, ++i, *number);
  FUZZ_CHECK(sqlite3_step(stmt) == SQLITE_ROW, sql);
  const int64_t n = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return n;
}

// A decimal number as the reference reads it: an optional minus and 1 to 18 digits (longer
// texts are left unchecked).
std::optional<int64_t> decimal(std::string_view text) {
  static const std::regex kDecimal("-?[0-9]{1,18}");
  if (!std::regex_match(text.begin(), text.end(), kDecimal)) return std::nullopt;
  return std::stoll(std::string(text));
}

// The ids of the live rows of `serial` with from <= record_unix_time <= to, sorted.
std::vector<int64_t> storedIds(const std::string& serial, int64_t from, int64_t to) {
  sqlite3_stmt* stmt = nullptr;
  const char* sql =
      "SELECT id FROM records WHERE serial_number = ?1 AND typeof(record_unix_time) = 'integer' "
      "AND record_unix_time BETWEEN ?2 AND ?3 AND deleted_at IS NULL ORDER BY id";
  FUZZ_CHECK(sqlite3_prepare_v2(service->check, sql, -1, &stmt, nullptr) == SQLITE_OK, sql);
  sqlite3_bind_text(stmt, 1, serial.data(), static_cast<int>(serial.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(stmt, 2, from);
  sqlite3_bind_int64(stmt, 3, to);
  std::vector<int64_t> ids;
  while (sqlite3_step(stmt) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(stmt, 0));
  sqlite3_finalize(stmt);
  return ids;
}

// Every punch the target stores has an integer unix time, so the rows of a successful reply
// are exactly those of storedIds().
void checkRecordsRows(const nlohmann::json& json, const velto::fuzz::QueryReference& query) {
  const auto from = decimal(query.first("from"));
  const auto to = decimal(query.first("to"));
  if (!from || !to) return;
  const std::string serial = query.first("sn");
  std::vector<int64_t> ids;
  int64_t lastTime = INT64_MIN;
  if (json.is_array()) {
    for (const auto& row : json) {
      FUZZ_CHECK(row.is_object() && row["ID"].is_number() && row["RecordUnixTime"].is_number(),
                 row.dump());
      ids.push_back(row["ID"].get<int64_t>());
      const int64_t t = row["RecordUnixTime"].get<int64_t>();
      FUZZ_CHECK(t >= lastTime, "rows out of time order: " + json.dump());
      lastTime = t;
    }
  }
  std::sort(ids.begin(), ids.end());
  const std::vector<int64_t> want = storedIds(serial, *from, *to);
  FUZZ_CHECK(ids == want, "/records gave " + std::to_string(ids.size()) + " rows of sn " +
                              show(serial) + " in " + std::to_string(*from) + ".." +
                              std::to_string(*to) + ", the file holds " +
                              std::to_string(want.size()));
}

void checkRecordsReply(const CollectedResponse& res, const velto::fuzz::QueryReference& query) {
  const std::string& body = res.body();
  FUZZ_CHECK(!body.empty() && body.back() == '\n', show(body));
  const auto json = nlohmann::json::parse(body.substr(0, body.size() - 1), nullptr, false);
  FUZZ_CHECK(!json.is_discarded(), "not JSON: " + show(body));
  if (res.status() == 200) {
    FUZZ_CHECK(json.is_array() || json.is_null(), show(body));
    checkRecordsRows(json, query);
  } else {
    FUZZ_CHECK(json.is_object() && json.contains("message"), show(body));
  }
}

void checkUpload(const CollectedResponse& res, std::string_view serial, std::string_view body) {
  if (res.status() != 200) return;
  size_t lines = 0;
  for (std::string_view rest = body; !rest.empty();) {
    const size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (line.empty()) continue;
    ++lines;
    const auto punch = velto::device::readPunch(line);
    if (!punch) continue;
    FUZZ_CHECK(
        count("SELECT count(*) FROM records WHERE serial_number = ? AND "
              "record_employee_number = ? AND record_unix_time = ? AND deleted_at IS NULL",
              {std::string(serial), punch->RecordEmployeeNumber}, punch->RecordUnixTime) == 1,
        "acknowledged but not stored once: " + show(line));
  }
  FUZZ_CHECK(res.body() == "OK:" + std::to_string(lines),
             "answered " + show(res.body()) + " for " + std::to_string(lines) + " lines");
}

// Serves the next request of `input`; gives the bytes it took, or 0 when the connection
// would end here.
size_t serveOne(std::string_view input) {
  http::RequestParser parser;
  const velto::fuzz::FeedResult fed = velto::fuzz::feed(parser, input, input.size(), false);
  // A handler runs once the header is in, as on a connection; a body that then fails or
  // stops short only shows when the handler reads it.
  if (!parser.is_header_done()) return 0;
  const auto target = http::splitTarget(parser.target());
  if (!target) return 0;

  ParsedRequest req(parser, *target);
  // The query as the target decodes it: what follows the first "?" of the request target.
  const std::string_view rawTarget = parser.target();
  const size_t question = rawTarget.find('?');
  const velto::fuzz::QueryReference query = velto::fuzz::referenceQuery(
      question == std::string_view::npos ? std::string_view() : rawTarget.substr(question + 1));
  CollectedResponse res;
  std::string uploadBody;  // kept before the handler takes it
  const bool upload = req.path() == "/iclock/cdata" && req.method() != "GET" &&
                      query.first("table") == "ATTLOG";
  if (upload) uploadBody = parser.body().data;
  try {
    http::dispatch(service->router, res, req);
  } catch (const http::AbandonRequest&) {
    return 0;
  } catch (const std::exception& e) {
    FUZZ_CHECK(false, std::string("handler failed: ") + e.what());
  }
  res.waitForRelease();

  const int status = res.status();
  FUZZ_CHECK(status == 200 || status == 301 || status == 400 || status == 404 || status == 503,
             "status " + std::to_string(status) + " for " + show(parser.target()));
  if (status != 301 && req.path() == "/records") checkRecordsReply(res, query);
  if (status != 301 && upload && fed.complete) {
    checkUpload(res, query.first("SN"), uploadBody);
  }
  FUZZ_CHECK(count("SELECT count(*) FROM (SELECT 1 FROM records WHERE deleted_at IS NULL "
                   "GROUP BY serial_number, record_employee_number, record_unix_time "
                   "HAVING count(*) > 1)") == 0,
             "a punch is stored twice after " + show(parser.target()));
  return fed.complete ? fed.consumed : 0;
}

void removeDir() {
  if (!service) return;
  sqlite3_close(service->check);
  service->db.reset();
  std::error_code ec;
  std::filesystem::remove_all(service->dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  velto::base::setLogSink([](std::string_view) {});
  velto::store::setConsoleSink([](std::string_view) {});

  service = new Service;
  const std::filesystem::path shm = "/dev/shm";
  std::string tmpl =
      ((std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path()) /
       "velto-fuzz-XXXXXX")
          .string();
  if (mkdtemp(tmpl.data()) == nullptr) abort();
  service->dir = tmpl;
  const std::string path = (service->dir / "adms.db").string();
  service->db = velto::store::Store::openStore(path);
  if (!service->db) abort();
  (void)service->db->upgradeSchema(velto::store::RecordType::kRecord);
  (void)service->db->upgradeSchema(velto::store::RecordType::kLastSync);
  service->adms = std::make_unique<velto::app::ADMS>(*service->db);
  service->adms->registerRoutes(service->router);
  if (sqlite3_open(path.c_str(), &service->check) != SQLITE_OK) abort();
  sqlite3_busy_timeout(service->check, 5000);
  atexit(removeDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every input starts from the same empty file.
  sqlite3_exec(service->check, "DELETE FROM records; DELETE FROM last_syncs;", nullptr, nullptr,
               nullptr);
  std::string_view input = velto::fuzz::asText(data, size);
  for (int i = 0; i < kMostRequests && !input.empty(); ++i) {
    const size_t taken = serveOne(input);
    if (taken == 0) break;
    input.remove_prefix(taken);
  }
  return 0;
}
