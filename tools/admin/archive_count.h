// How many punches velto-admin archive has moved out of a store, kept in a small text file
// beside it ("adms.db.archived"), so that an alert on punches that vanish can tell a loss
// from the routine: `velto_punches_archived_total` in the metrics.
//
// The archive writes the new total before it commits a batch and the old one back if the
// commit fails: a reader that takes the store first and this count after it never sees
// punches gone from the store without the count that explains them. A kill between the two
// leaves the count one batch ahead, which can hide a loss of that size for the hour the
// alert looks back over, never raise a false one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velto::admin {

std::string archiveCountPath(const std::string& storePath);

// The count; 0 when there is no file yet (no archive ever ran); nothing when the file
// cannot be read or does not hold a count.
std::optional<int64_t> readArchiveCount(const std::string& storePath);

// Replaces the file as a whole (a temporary file renamed over it). Throws AdminError.
void writeArchiveCount(const std::string& storePath, int64_t total);

}  // namespace velto::admin
