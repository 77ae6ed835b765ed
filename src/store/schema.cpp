// Bringing the tables and index of a file up to date. The schema only moves forward:
// missing tables, columns and the index are added; nothing is dropped or altered.
#include "store/schema.h"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store/sqlite/connection_pool.h"
#include "store/sqlite/statement_trace.h"
#include "store/sqlite/statements.h"
#include "store/write_transaction.h"

namespace velto::store {
namespace {

using sql::ColumnDef;

struct TableDef {
  std::string_view table;
  std::string_view create;
  std::vector<ColumnDef> columns;
  std::string_view index;  // empty when the table has none
  std::string_view createIndex;
};

// Table and index names: fixed by the file, do not change.
const TableDef& tableOf(RecordType type) {
  static const TableDef kRecords{"records",
                                 sql::kCreateRecords,
                                 {std::begin(sql::kRecordsColumns), std::end(sql::kRecordsColumns)},
                                 "idx_records_deleted_at",
                                 sql::kCreateRecordsDeletedAtIndex};
  static const TableDef kLastSyncs{
      "last_syncs",
      sql::kCreateLastSyncs,
      {std::begin(sql::kLastSyncsColumns), std::end(sql::kLastSyncsColumns)},
      {},
      {}};
  return type == RecordType::kRecord ? kRecords : kLastSyncs;
}

std::string quoted(std::string_view name) {
  std::string out = "`";
  out.append(name).push_back('`');
  return out;
}

// The count of a look-up; a failure counts as 0 and is never printed.
int64_t countOf(sqlite3* db, std::string_view sql, std::span<const SqlValue> params,
                std::source_location where = std::source_location::current()) {
  StatementTrace trace(sql, params, where);
  trace.silenceFailures();
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  StmtPtr stmt(raw);
  if (rc == SQLITE_OK) rc = bindParams(stmt.get(), params);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) {
    trace.fail(sqliteError(db, rc));
    return 0;
  }
  return sqlite3_column_int64(stmt.get(), 0);
}

// A schema statement (no parameters), in a write transaction of its own; its failure is
// printed with row count 0.
base::Status execute(const std::function<std::unique_ptr<WriteTransaction>()>& newWrite,
                     std::string_view sql,
                     std::source_location where = std::source_location::current()) {
  StatementTrace trace(sql, {}, where);
  trace.setRows(0);
  const std::unique_ptr<WriteTransaction> write = newWrite();
  sqlite3* db = write->db();
  if (int rc = write->begin(); rc != SQLITE_OK) return trace.fail(sqliteError(db, rc));
  // The writer's copy of the schema may be older than the file's (another program changed
  // it), and a schema statement is checked against that copy when it is parsed: a read of
  // the schema table in the transaction brings it up to date first.
  if (int rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
      rc != SQLITE_OK) {
    return trace.fail(sqliteError(db, rc));
  }
  const std::string text(sql);
  if (int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    return trace.fail(sqliteError(db, rc));
  }
  // A change of the schema always writes the file (its schema cookie).
  if (int rc = write->commit(true, {}); rc != SQLITE_OK) return trace.fail(sqliteError(db, rc));
  return base::Status::ok();
}

// Names of the table's columns, from preparing a one-row query of all of them.
base::Status columnNames(sqlite3* db, std::string_view table, std::vector<std::string>& names) {
  const std::string query = "SELECT * FROM " + quoted(table) + " LIMIT 1";
  StatementTrace trace(query, {});
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, query.c_str(), -1, &raw, nullptr);
  StmtPtr stmt(raw);
  if (rc != SQLITE_OK) return trace.fail(sqliteError(db, rc));
  const int count = sqlite3_column_count(stmt.get());
  for (int i = 0; i < count; ++i) {
    if (const char* name = sqlite3_column_name(stmt.get(), i)) names.emplace_back(name);
  }
  return base::Status::ok();
}

}  // namespace

base::Status upgradeTable(ConnectionPool& pool, std::mutex& writerMutex, Connection& writer,
                          LiveIndex& views, RecordType type) {
  const auto newWrite = [&] {
    return std::make_unique<WriteTransaction>(writerMutex, writer, views);
  };
  const TableDef& def = tableOf(type);
  base::Status error;
  ConnectionPool::Lease lease = pool.acquire(error);
  if (!lease) {
    StatementTrace trace(def.create, {});
    trace.setRows(0);
    return trace.fail(std::move(error));
  }
  sqlite3* db = lease->db();

  const SqlValue tableParams[] = {def.table};
  if (countOf(db, sql::kTableExists, tableParams) == 0) {
    if (base::Status s = execute(newWrite, def.create); !s.isOk()) return s;
    if (!def.createIndex.empty()) return execute(newWrite, def.createIndex);
    return base::Status::ok();
  }

  std::vector<std::string> existing;
  if (base::Status s = columnNames(db, def.table, existing); !s.isOk()) return s;
  for (const ColumnDef& column : def.columns) {
    if (std::find(existing.begin(), existing.end(), column.name) != existing.end()) continue;
    std::string alter = "ALTER TABLE " + quoted(def.table) + " ADD " + quoted(column.name) + " ";
    alter.append(column.declaredType);
    if (base::Status s = execute(newWrite, alter); !s.isOk()) return s;
  }

  if (!def.index.empty()) {
    const SqlValue indexParams[] = {std::string_view("index"), def.table, def.index};
    if (countOf(db, sql::kIndexExists, indexParams) == 0) return execute(newWrite, def.createIndex);
  }
  return base::Status::ok();
}

}  // namespace velto::store
