// Column-to-field mapping of the two record types.
#include "store/row_reader.h"

#include <cctype>
#include <string_view>

namespace velto::store {
namespace {

// Maps result columns to record fields in two stages: the constructors look up column names once
// and keep the positions, and the read methods then use those positions for each row. A reader
// therefore fits only statements with the column layout it was built from. RecordReader also keeps
// whether a column's declared type, compared without regard to case, is exactly date, datetime or
// timestamp; a type such as DATETIME(6) does not match, so its values read as the zero time.
bool isDatetimeType(const char* declared) {
  if (declared == nullptr) return false;
  std::string lower;
  for (const char* p = declared; *p != '\0'; ++p) {
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*p))));
  }
  return lower == "date" || lower == "datetime" || lower == "timestamp";
}

void readText(sqlite3_stmt* stmt, int index, std::string& out) {
  // Reading the text first, then its length, is the order SQLite documents as safe.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
  // NULL gives no pointer; clearing keeps a reused string from carrying the previous row's value.
  if (text == nullptr) {
    out.clear();
    return;
  }
  out.assign(text, static_cast<size_t>(sqlite3_column_bytes(stmt, index)));
}

// A value of a datetime column; non-datetime columns and NULL give the zero time.
base::ZonedTime readTime(sqlite3_stmt* stmt, int index, bool datetime) {
  if (!datetime) return base::ZonedTime{};
  // The type is asked before the value is read, because SQLite leaves it undefined once a read has
  // converted the value.
  switch (sqlite3_column_type(stmt, index)) {
    case SQLITE_INTEGER:
      return base::fromStoredInteger(sqlite3_column_int64(stmt, index));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
      return base::parseStoredTimeText(
          std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(stmt, index))));
    }
    // Reals and blobs land here as well as NULL.
    default:
      return base::ZonedTime{};
  }
}

}  // namespace

RecordReader::RecordReader(sqlite3_stmt* stmt) {
  // Column names of the file, fixed, do not change.
  static constexpr struct {
    std::string_view name;
    Field field;
  } kFields[] = {
      {"id", Field::kID},
      {"created_at", Field::kCreatedAt},
      {"updated_at", Field::kUpdatedAt},
      {"deleted_at", Field::kDeletedAt},
      {"serial_number", Field::kSerialNumber},
      {"record_employee_number", Field::kRecordEmployeeNumber},
      {"record_date", Field::kRecordDate},
      {"record_time", Field::kRecordTime},
      {"record_unix_time", Field::kRecordUnixTime},
  };
  const int count = sqlite3_column_count(stmt);
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    if (name == nullptr) continue;
    for (const auto& f : kFields) {
      if (f.name == name) {
        // An expression has no declared type, so a computed column named created_at counts as
        // non-datetime.
        columns_.push_back(Column{i, f.field, isDatetimeType(sqlite3_column_decltype(stmt, i))});
        // Ends the name search only. A second column of the same name gets its own entry, and in
        // read() the later one wins.
        break;
      }
    }
  }
}

void RecordReader::read(sqlite3_stmt* stmt, Record& out) const {
  // The loop below touches only fields that have a column, so a reused `out` would otherwise keep
  // old values in the others.
  out.ID = 0;
  out.CreatedAt = out.UpdatedAt = base::ZonedTime{};
  out.DeletedAt.reset();
  out.SerialNumber.clear();
  out.RecordEmployeeNumber.clear();
  out.RecordDate.clear();
  out.RecordTime.clear();
  out.RecordUnixTime = 0;
  for (const Column& c : columns_) {
    switch (c.field) {
      case Field::kID:
        out.ID = static_cast<uint64_t>(sqlite3_column_int64(stmt, c.index));
        break;
      case Field::kCreatedAt:
        out.CreatedAt = readTime(stmt, c.index, c.datetime);
        break;
      case Field::kUpdatedAt:
        out.UpdatedAt = readTime(stmt, c.index, c.datetime);
        break;
      case Field::kDeletedAt:
        // Without this test NULL would become a present zero time, and the row would look deleted.
        if (sqlite3_column_type(stmt, c.index) != SQLITE_NULL) {
          out.DeletedAt = readTime(stmt, c.index, c.datetime);
        }
        break;
      case Field::kSerialNumber:
        readText(stmt, c.index, out.SerialNumber);
        break;
      case Field::kRecordEmployeeNumber:
        readText(stmt, c.index, out.RecordEmployeeNumber);
        break;
      case Field::kRecordDate:
        readText(stmt, c.index, out.RecordDate);
        break;
      case Field::kRecordTime:
        readText(stmt, c.index, out.RecordTime);
        break;
      case Field::kRecordUnixTime:
        out.RecordUnixTime = sqlite3_column_int64(stmt, c.index);
        break;
    }
  }
}

LastSyncReader::LastSyncReader(sqlite3_stmt* stmt) {
  const int count = sqlite3_column_count(stmt);
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    if (name == nullptr) continue;
    const std::string_view n(name);
    // Column names of the file, fixed, do not change.
    if (n == "serial_number" && serialNumber_ < 0) serialNumber_ = i;
    // The test for a negative position makes the first of two equally named columns count, unlike
    // in RecordReader.
    if (n == "last_sync_timestamp" && lastSyncTimestamp_ < 0) lastSyncTimestamp_ = i;
  }
}

void LastSyncReader::read(sqlite3_stmt* stmt, LastSync& out) const {
  if (serialNumber_ >= 0) {
    readText(stmt, serialNumber_, out.SerialNumber);
  } else {
    out.SerialNumber.clear();
  }
  out.LastSyncTimestamp =
      lastSyncTimestamp_ >= 0 ? sqlite3_column_int64(stmt, lastSyncTimestamp_) : 0;
}

}  // namespace velto::store
