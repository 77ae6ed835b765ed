// Binding and showing statement parameters, and the timing behind the console messages.
#include "store/sqlite/statement_trace.h"

#include "base/format.h"
#include "store/sqlite/console.h"

namespace velto::store {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for clang before 17, which does not deduce aggregate arguments by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

int bindParams(sqlite3_stmt* stmt, std::span<const SqlValue> params) {
  int index = 0;
  for (const SqlValue& value : params) {
    ++index;
    const int rc =
        std::visit(Overloaded{
                       [&](std::nullptr_t) { return sqlite3_bind_null(stmt, index); },
                       [&](std::string_view text) {
                         // A default string_view has no data pointer, and SQLite would bind that as
                         // NULL; an empty text must stay an empty text.
                         return sqlite3_bind_text64(stmt, index, text.data() ? text.data() : "",
                                                    text.size(), SQLITE_STATIC, SQLITE_UTF8);
                       },
                       [&](int64_t v) { return sqlite3_bind_int64(stmt, index, v); },
                       [&](const base::ZonedTime& t) {
                         const std::string text = base::formatStoreTime(t);
                         return sqlite3_bind_text64(stmt, index, text.data(), text.size(),
                                                    SQLITE_TRANSIENT, SQLITE_UTF8);
                       },
                   },
                   value);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

std::string interpolate(std::string_view sql, std::span<const SqlValue> params) {
  std::string out;
  out.reserve(sql.size() + 16 * params.size());
  size_t next = 0;
  for (char c : sql) {
    if (c != '?' || next >= params.size()) {
      out.push_back(c);
      continue;
    }
    std::visit(Overloaded{
                   [&](std::nullptr_t) { out.append("NULL"); },
                   [&](std::string_view text) {
                     out.push_back('"');
                     for (char ch : text) {
                       if (ch == '"') out.push_back('\\');
                       out.push_back(ch);
                     }
                     out.push_back('"');
                   },
                   [&](int64_t v) { base::appendInt(out, v); },
                   [&](const base::ZonedTime& t) {
                     out.push_back('"');
                     out.append(base::formatStatementTime(t));
                     out.push_back('"');
                   },
               },
               params[next++]);
  }
  return out;
}

base::Status sqliteError(sqlite3* db, int rc) {
  return base::Status(rc & 0xff, sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

StatementTrace::StatementTrace(std::string_view sql, std::span<const SqlValue> params,
                               std::source_location where)
    : start_(std::chrono::steady_clock::now()), where_(where), sql_(sql), params_(params) {}

void StatementTrace::setStatement(std::string_view sql, std::span<const SqlValue> params) {
  sql_ = sql;
  params_ = params;
}

const base::Status& StatementTrace::fail(base::Status status) {
  if (!failure_) {
    failedStatement_ = interpolate(sql_, params_);
    failure_ = std::move(status);
  }
  return *failure_;
}

StatementTrace::~StatementTrace() {
  if (discarded_) return;
  const auto elapsed = std::chrono::steady_clock::now() - start_ - excluded_;
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  const std::string rows = rows_ ? std::to_string(*rows_) : std::string("-");
  if (failure_) {
    if (!silent_) printFailedStatement(where_, failure_->message(), ms, rows, failedStatement_);
  } else if (isSlow(ms)) {
    printSlowStatement(where_, ms, rows, interpolate(sql_, params_));
  }
}

}  // namespace velto::store
