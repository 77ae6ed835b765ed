// Every statement text the store runs. They land verbatim in the file's schema table or
// define which rows each operation sees: fixed, do not change (grave accents included).
#pragma once

#include <string_view>

namespace velto::store::sql {

// Schema objects.
inline constexpr std::string_view kCreateRecords =
    "CREATE TABLE `records` (`id` integer,`created_at` datetime,`updated_at` datetime,"
    "`deleted_at` datetime,`serial_number` text,`record_employee_number` text,"
    "`record_date` text,`record_time` text,`record_unix_time` integer,PRIMARY KEY (`id`))";
inline constexpr std::string_view kCreateRecordsDeletedAtIndex =
    "CREATE INDEX `idx_records_deleted_at` ON `records`(`deleted_at`)";
inline constexpr std::string_view kCreateLastSyncs =
    "CREATE TABLE `last_syncs` (`serial_number` text,`last_sync_timestamp` integer)";

// Column names and declared types of the two tables, in the order of their CREATE TABLE.
struct ColumnDef {
  std::string_view name;
  std::string_view declaredType;
};
inline constexpr ColumnDef kRecordsColumns[] = {
    {"id", "integer"},          {"created_at", "datetime"},
    {"updated_at", "datetime"}, {"deleted_at", "datetime"},
    {"serial_number", "text"},  {"record_employee_number", "text"},
    {"record_date", "text"},    {"record_time", "text"},
    {"record_unix_time", "integer"},
};
inline constexpr ColumnDef kLastSyncsColumns[] = {
    {"serial_number", "text"},
    {"last_sync_timestamp", "integer"},
};

// Schema look-ups of the upgrade.
inline constexpr std::string_view kTableExists =
    "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?";
inline constexpr std::string_view kIndexExists =
    "SELECT count(*) FROM sqlite_master WHERE type = ? AND tbl_name = ? AND name = ?";

// The operations.
inline constexpr std::string_view kFindLatestRecord =
    "SELECT * FROM `records` WHERE serial_number = ? AND `records`.`deleted_at` IS NULL "
    "ORDER BY created_at desc";
inline constexpr std::string_view kFindDuplicateRecords =
    "SELECT * FROM `records` WHERE (serial_number = ? AND record_employee_number = ? AND "
    "record_unix_time = ?) AND `records`.`deleted_at` IS NULL";
inline constexpr std::string_view kInsertRecord =
    "INSERT INTO `records` (`created_at`,`updated_at`,`deleted_at`,`serial_number`,"
    "`record_employee_number`,`record_date`,`record_time`,`record_unix_time`) "
    "VALUES (?,?,?,?,?,?,?,?)";
inline constexpr std::string_view kFindLastSync =
    "SELECT * FROM `last_syncs` WHERE serial_number = ?";
inline constexpr std::string_view kInsertLastSync =
    "INSERT INTO `last_syncs` (`serial_number`,`last_sync_timestamp`) VALUES (?,?)";
inline constexpr std::string_view kUpdateLastSync =
    "UPDATE `last_syncs` SET `last_sync_timestamp`=? WHERE serial_number = ?";
inline constexpr std::string_view kFindRecordsInRange =
    "SELECT * FROM `records` WHERE (serial_number = ? AND record_unix_time >= ? AND "
    "record_unix_time <= ?) AND `records`.`deleted_at` IS NULL ORDER BY record_unix_time ASC";

// The download's scan: the rows of kFindRecordsInRange, in its order, read by walking the
// table (see below).
inline constexpr std::string_view kStreamRecordsInRange =
    "SELECT * FROM `records` NOT INDEXED WHERE (serial_number = ? AND record_unix_time >= ? AND "
    "record_unix_time <= ?) AND `records`.`deleted_at` IS NULL ORDER BY record_unix_time ASC";

// The duplicate scan of a whole upload. NOT INDEXED: the only index, on deleted_at, holds
// every live row, and walking it costs a table look-up per row; a plain scan reads each
// page once (about 40% less time on a million rows).
inline constexpr std::string_view kPunchKeysInRange =
    "SELECT record_employee_number, record_unix_time FROM `records` NOT INDEXED WHERE serial_number = ? "
    "AND record_unix_time >= ? AND record_unix_time <= ? AND `records`.`deleted_at` IS NULL";

// The same for a batch of several terminals' uploads; rows of other terminals are skipped
// by the caller.
inline constexpr std::string_view kAllPunchKeysInRange =
    "SELECT serial_number, record_employee_number, record_unix_time FROM `records` NOT INDEXED "
    "WHERE record_unix_time >= ? AND record_unix_time <= ? AND `records`.`deleted_at` IS NULL";

// The index's own statements (see live_index.h). The build reads the live rows in short
// chunks by rowid; NOT INDEXED keeps the planner on the rowid range.
inline constexpr std::string_view kIndexChunk =
    "SELECT id, created_at, serial_number, record_employee_number, record_unix_time "
    "FROM `records` NOT INDEXED WHERE id > ? AND id <= ? AND `records`.`deleted_at` IS NULL "
    "ORDER BY id LIMIT ?";
inline constexpr std::string_view kLastRowid = "SELECT max(id) FROM `records`";
// The created_at of a live row, to find a terminal's record created last again after
// another program's change took the one the index knew.
inline constexpr std::string_view kCreatedOfRow =
    "SELECT created_at FROM `records` WHERE id = ? AND `records`.`deleted_at` IS NULL";
// A row the index names, read back with SQLite's own comparison of the serial number.
inline constexpr std::string_view kRecordOfSerial =
    "SELECT * FROM `records` WHERE id = ? AND serial_number = ? AND `records`.`deleted_at` IS NULL";
// The rows the index names for a download when they lie close together in rowid order: one
// walk over their rowid range instead of a look-up each. The same rows, in the same order,
// when the index's rowids ascend.
inline constexpr std::string_view kRecordsOfSerialInRowidRange =
    "SELECT * FROM `records` WHERE id >= ? AND id <= ? AND (serial_number = ? AND "
    "record_unix_time >= ? AND record_unix_time <= ?) AND `records`.`deleted_at` IS NULL "
    "ORDER BY id";
// A duplicate candidate the index names, confirmed with the comparisons of
// kFindDuplicateRecords.
inline constexpr std::string_view kConfirmDuplicate =
    "SELECT 1 FROM `records` WHERE id = ? AND (serial_number = ? AND record_employee_number = ? "
    "AND record_unix_time = ?) AND `records`.`deleted_at` IS NULL";

// `last_syncs` in memory (last_sync_table.h): the table's schema objects, and its rows in the
// order the poll's statement reads them.
inline constexpr std::string_view kLastSyncsSchema =
    "SELECT type, sql FROM sqlite_master WHERE tbl_name = 'last_syncs'";
inline constexpr std::string_view kLastSyncsInOrder =
    "SELECT serial_number, last_sync_timestamp FROM `last_syncs` ORDER BY rowid";

}  // namespace velto::store::sql
