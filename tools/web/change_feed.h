// The change feed: every punch in the order velto stored it (rowid order), once, and the
// soft deletions of punches a client was already given.
//
// The cursor is the client's: it names the last rowid given (with a check of that row, so
// that a rowid SQLite gives again to another row is noticed) and the last soft deletion
// seen in the deleted_at index's order (deleted_at, then rowid). A reply is one read
// transaction: the deletions after the mark whose rowid the client was given, then the live
// rows after the last rowid. Limits (docs/web.md): a deletion stamped with a deleted_at that
// sorts before the mark is not seen; another program's hard delete is not told; a punch
// restored (deleted_at set back to NULL) after its deletion was told is not given again.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "read_connections.h"

namespace velto::web {

struct FeedCursor {
  int64_t lastId = 0;     // the last rowid given; 0 before the first
  uint64_t check = 0;     // of the row at lastId (rowCheck)
  std::optional<StoredValue> mark;  // the last deletion seen; nothing: none seen
  int64_t markId = 0;
  bool operator==(const FeedCursor&) const = default;
};

std::string encodeCursor(const FeedCursor& c);
// Nothing for a text that encodeCursor did not make.
std::optional<FeedCursor> decodeCursor(std::string_view text);

struct FeedChange {
  bool deleted = false;
  int64_t id = 0;
  std::optional<std::string> serial, employee, date, clock;
  std::optional<int64_t> time;  // when record_unix_time is an integer
};

struct FeedPage {
  enum class Outcome { kOk, kGone, kFailed } outcome = Outcome::kOk;
  std::vector<FeedChange> changes;
  FeedCursor cursor;
  std::string message;  // kGone, kFailed
};

// Reads up to `limit` changes after `cursor` (nothing: a new client, starting at the first
// punch, with its deletion mark at the last deletion of now) inside one read transaction of
// `db`. kGone when the cursor's row was replaced by another, or the table's largest rowid
// fell below it: rowids would be given again, so the client must start afresh.
FeedPage readFeed(sqlite3* db, const std::optional<FeedCursor>& cursor, int64_t limit);

}  // namespace velto::web
