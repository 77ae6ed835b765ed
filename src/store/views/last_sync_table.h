// The `last_syncs` table in memory, for polls: per serial number, the last_sync_timestamp of
// its first row in rowid order, the row the poll's statement gives first. Without it every
// poll reads the whole table (it has no index, and the file's schema stays as it is).
//
// Kept only for a table exactly as velto creates it and without an index of anyone's: then
// the statement reads the table in rowid order and compares serial_number as text, which is
// what this table does. Valid and updated under the same protocol and lock as the index of
// live records (live_index.h), built in the same build's last snapshot.
//
// Memory: one hash-table node per serial number (its text, inline up to 15 bytes, and the
// timestamp) and a bucket. Not thread-safe.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velto::store {

class Connection;

class LastSyncTable {
 public:
  enum class Read { kRead, kNotKept, kFailed };
  // Reads the table inside the caller's read transaction. kNotKept when the table is missing,
  // declared otherwise or indexed (its polls go the plain way).
  static Read read(Connection& connection, std::unique_ptr<LastSyncTable>& out);

  // The first row's timestamp (as the statement reads it, an integer); nothing when the
  // serial number has no row.
  std::optional<int64_t> first(std::string_view serialNumber) const;
  // velto inserted a row: it is the serial's first only when it had none.
  void inserted(std::string_view serialNumber, int64_t timestamp);
  // velto set every row of the serial.
  void updated(std::string_view serialNumber, int64_t timestamp);

  size_t size() const { return serials_.size(); }
  // Bytes held: nodes, buckets and serial texts beyond the inline ones (malloc overhead not).
  size_t memoryBytes() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, int64_t, Hash, std::equal_to<>> serials_;
};

}  // namespace velto::store
