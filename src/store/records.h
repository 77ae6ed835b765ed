// The two kinds of stored rows: attendance punches (table `records`) and the per-terminal
// last-sync times (table `last_syncs`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/zoned_time.h"

namespace velto::store {

struct Record {
  uint64_t ID = 0;
  base::ZonedTime CreatedAt;
  base::ZonedTime UpdatedAt;
  std::optional<base::ZonedTime> DeletedAt;
  std::string SerialNumber;
  std::string RecordEmployeeNumber;
  std::string RecordDate;
  std::string RecordTime;
  int64_t RecordUnixTime = 0;
};

struct LastSync {
  std::string SerialNumber;
  int64_t LastSyncTimestamp = 0;
};

enum class RecordType { kRecord, kLastSync };

// How a streamed read of rows ended: its statement never started, a step failed part-way,
// or every row was read.
enum class ScanEnd { kNotStarted, kFailed, kComplete };

// One punch of an upload, as the upload handler has read it from its line.
struct Punch {
  std::string RecordEmployeeNumber;  // trimmed
  std::string RecordDate;
  std::string RecordTime;
  int64_t RecordUnixTime = 0;
};

}  // namespace velto::store
