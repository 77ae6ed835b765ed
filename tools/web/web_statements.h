// Every statement velto-web runs on adms.db. All of them read; each runs inside a short read
// transaction of its caller. NOT INDEXED keeps the planner on rowid ranges where the only
// index (deleted_at) would cost a table look-up per row; INDEXED BY keeps it on the index
// where deletions are looked up.
#pragma once

#include <string_view>

namespace velto::web::sql {

// The follower (store_follower.h).
inline constexpr std::string_view kMaxRowid = "SELECT max(id) FROM `records`";
inline constexpr std::string_view kSchemaVersion = "PRAGMA schema_version";
inline constexpr std::string_view kRowsAfter =
    "SELECT id, serial_number, record_employee_number, record_unix_time, deleted_at IS NULL "
    "FROM `records` NOT INDEXED WHERE id > ? ORDER BY id LIMIT ?";
inline constexpr std::string_view kLiveRowsInRange =
    "SELECT id, serial_number, record_employee_number, record_unix_time "
    "FROM `records` NOT INDEXED WHERE id >= ? AND id <= ? AND deleted_at IS NULL ORDER BY id";
inline constexpr std::string_view kLastSyncs =
    "SELECT serial_number, last_sync_timestamp FROM `last_syncs` ORDER BY rowid";
inline constexpr std::string_view kFreelistCount = "PRAGMA freelist_count";
inline constexpr std::string_view kPageSize = "PRAGMA page_size";
inline constexpr std::string_view kNewestLiveCreated =
    "SELECT created_at FROM `records` WHERE deleted_at IS NULL ORDER BY id DESC LIMIT 1";

// Soft deletions in the order of the deleted_at index: (deleted_at, id). The columns of a
// feed's change follow the first two.
#define VELTO_WEB_DELETION_COLUMNS                                                        \
  "SELECT deleted_at, id, serial_number, record_employee_number, record_unix_time, "     \
  "record_date, record_time FROM `records` INDEXED BY `idx_records_deleted_at` "
inline constexpr std::string_view kDeletionsFromStart =
    VELTO_WEB_DELETION_COLUMNS "WHERE deleted_at IS NOT NULL ORDER BY deleted_at, id LIMIT ?3";
inline constexpr std::string_view kDeletionsAtMark =
    VELTO_WEB_DELETION_COLUMNS "WHERE deleted_at = ?1 AND id > ?2 ORDER BY id LIMIT ?3";
inline constexpr std::string_view kDeletionsAfterMark =
    VELTO_WEB_DELETION_COLUMNS "WHERE deleted_at > ?1 ORDER BY deleted_at, id LIMIT ?3";
inline constexpr std::string_view kLastDeletion =
    VELTO_WEB_DELETION_COLUMNS "WHERE deleted_at IS NOT NULL ORDER BY deleted_at DESC, id DESC LIMIT 1";
#undef VELTO_WEB_DELETION_COLUMNS

// Replies: punches read back by rowid, the feed's stored rows, a cursor's check.
inline constexpr std::string_view kPunchById =
    "SELECT id, serial_number, record_employee_number, record_unix_time, record_date, "
    "record_time FROM `records` WHERE id = ? AND deleted_at IS NULL";
inline constexpr std::string_view kStoredAfter =
    "SELECT id, serial_number, record_employee_number, record_unix_time, record_date, "
    "record_time, created_at FROM `records` NOT INDEXED WHERE id > ? AND deleted_at IS NULL "
    "ORDER BY id LIMIT ?";
inline constexpr std::string_view kRowCheck =
    "SELECT id, serial_number, record_employee_number, record_unix_time, created_at "
    "FROM `records` WHERE id = ?";

}  // namespace velto::web::sql
