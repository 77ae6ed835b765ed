// Reads result rows into records by column name: unknown columns are ignored, NULL gives
// the field's empty value, and datetime columns are read back as instants.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <vector>

#include "store/records.h"

namespace velto::store {

// Built once per statement run, after preparing (the column set can change with the
// schema); then reads each row into a Record that callers may reuse.
class RecordReader {
 public:
  explicit RecordReader(sqlite3_stmt* stmt);
  // Overwrites every field of `out` that has a column; fields without one are reset.
  void read(sqlite3_stmt* stmt, Record& out) const;

 private:
  enum class Field : uint8_t {
    kID,
    kCreatedAt,
    kUpdatedAt,
    kDeletedAt,
    kSerialNumber,
    kRecordEmployeeNumber,
    kRecordDate,
    kRecordTime,
    kRecordUnixTime,
  };
  struct Column {
    int index;
    Field field;
    bool datetime;  // declared date, datetime or timestamp
  };
  std::vector<Column> columns_;
};

class LastSyncReader {
 public:
  explicit LastSyncReader(sqlite3_stmt* stmt);
  void read(sqlite3_stmt* stmt, LastSync& out) const;

 private:
  int serialNumber_ = -1;
  int lastSyncTimestamp_ = -1;
};

}  // namespace velto::store
