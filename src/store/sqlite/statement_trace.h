// Parameters of a statement (bound into it and written into its logged text) and the
// timing of one store operation, which prints its failed or slow message when it ends.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/status.h"
#include "base/zoned_time.h"

namespace velto::store {

// NULL, a text (not owned: it must outlive the statement's use), an integer, or an
// instant (bound as a store time text).
using SqlValue = std::variant<std::nullptr_t, std::string_view, int64_t, base::ZonedTime>;

// Binds `params` to the question marks in order. Gives the first failing result code.
int bindParams(sqlite3_stmt* stmt, std::span<const SqlValue> params);

// `sql` with each "?" replaced by its parameter as the console shows it: a text in double
// quotes with a backslash before each inner double quote, an integer in decimal, an
// instant in double quotes in its statement form, NULL. Extra "?" stay as they are.
std::string interpolate(std::string_view sql, std::span<const SqlValue> params);

// SQLite's error state of `db` after the result code `rc`.
base::Status sqliteError(sqlite3* db, int rc);

// Times one operation from its construction. When destroyed it prints the failed-statement
// message if `fail` was called, else the slow-statement message if it took too long.
// Lives on the operation's stack, declared before the connection lease and transaction so
// that the elapsed time covers them.
class StatementTrace {
 public:
  // `params` must stay alive until the trace ends (the text is only built when printed).
  StatementTrace(std::string_view sql, std::span<const SqlValue> params,
                 std::source_location where = std::source_location::current());
  ~StatementTrace();
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;

  // The statement shown from now on (for operations issuing several).
  void setStatement(std::string_view sql, std::span<const SqlValue> params);
  // Row count shown: a number, or "-" when none is set.
  void setRows(int64_t rows) { rows_ = rows; }
  // Records a failure of the current statement (its text is taken now) and gives it back.
  const base::Status& fail(base::Status status);
  // Failures of existence look-ups are expected answers, never printed.
  void silenceFailures() { silent_ = true; }
  // Prints nothing at all when it ends: its statement is handed on, to run again elsewhere.
  void discard() { discarded_ = true; }

  // Time spent outside the store (in a caller's row visitor) is not the statement's.
  void excludeTime(std::chrono::steady_clock::duration d) { excluded_ += d; }

 private:
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::duration excluded_{};
  std::source_location where_;
  std::string_view sql_;
  std::span<const SqlValue> params_;
  std::optional<int64_t> rows_;
  bool silent_ = false;
  bool discarded_ = false;
  std::optional<base::Status> failure_;
  std::string failedStatement_;
};

}  // namespace velto::store
