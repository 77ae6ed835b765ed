// The feed's read and its cursor's text: "1.<lastId>.<check>.<mark>.<markId>", the mark "n"
// for none or a type letter and the value's bytes in hex.
#include "change_feed.h"

#include <charconv>
#include <initializer_list>
#include <cstring>

#include "store/file/file_state.h"
#include "web_statements.h"

namespace velto::web {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, std::string_view bytes) {
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
}

std::optional<std::string> fromHex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

template <class Int>
std::optional<Int> parseNumber(std::string_view s, int base = 10) {
  Int v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// FNV-1a over the row's columns with their types: a row SQLite put at a rowid given again
// differs at least in created_at.
uint64_t rowCheck(sqlite3_stmt* stmt, std::initializer_list<int> columns) {
  uint64_t h = 1469598103934665603ull;
  const auto mix = [&](const void* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      h ^= static_cast<const unsigned char*>(p)[i];
      h *= 1099511628211ull;
    }
  };
  for (int c : columns) {
    const StoredValue v = columnValue(stmt, c);
    mix(&v.type, sizeof v.type);
    mix(&v.integer, sizeof v.integer);
    mix(&v.real, sizeof v.real);
    mix(v.bytes.data(), v.bytes.size());
    mix("\0", 1);
  }
  return h;
}

FeedChange changeOf(sqlite3_stmt* stmt, int first, bool deleted) {
  FeedChange c;
  c.deleted = deleted;
  c.id = sqlite3_column_int64(stmt, first);
  c.serial = columnText(stmt, first + 1);
  c.employee = columnText(stmt, first + 2);
  if (sqlite3_column_type(stmt, first + 3) == SQLITE_INTEGER) c.time = sqlite3_column_int64(stmt, first + 3);
  c.date = columnText(stmt, first + 4);
  c.clock = columnText(stmt, first + 5);
  return c;
}

FeedPage failed(sqlite3* db) {
  FeedPage page;
  page.outcome = FeedPage::Outcome::kFailed;
  page.message = std::string("cannot read the store: ") + sqlite3_errmsg(db);
  return page;
}

}  // namespace

std::string encodeCursor(const FeedCursor& c) {
  std::string out = "1." + std::to_string(c.lastId) + ".";
  char check[17];
  std::snprintf(check, sizeof check, "%016llx", static_cast<unsigned long long>(c.check));
  out += check;
  out += '.';
  if (!c.mark) {
    out += 'n';
  } else {
    switch (c.mark->type) {
      case SQLITE_INTEGER: out += 'i' + std::to_string(c.mark->integer); break;
      case SQLITE_FLOAT: {
        uint64_t bits;
        std::memcpy(&bits, &c.mark->real, sizeof bits);
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
        out += 'r';
        out += text;
        break;
      }
      case SQLITE_BLOB: out += 'b'; appendHex(out, c.mark->bytes); break;
      default: out += 't'; appendHex(out, c.mark->bytes); break;
    }
  }
  out += '.' + std::to_string(c.markId);
  return out;
}

std::optional<FeedCursor> decodeCursor(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (parts.size() < 6) {
    const size_t dot = text.find('.', at);
    parts.push_back(text.substr(at, dot == std::string_view::npos ? text.npos : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  if (parts.size() != 5 || parts[0] != "1" || parts[3].empty()) return std::nullopt;
  FeedCursor c;
  auto lastId = parseNumber<int64_t>(parts[1]);
  auto check = parts[2].size() == 16 ? parseNumber<uint64_t>(parts[2], 16) : std::nullopt;
  auto markId = parseNumber<int64_t>(parts[4]);
  if (!lastId || *lastId < 0 || !check || !markId) return std::nullopt;
  c.lastId = *lastId;
  c.check = *check;
  c.markId = *markId;
  const std::string_view value = parts[3].substr(1);
  StoredValue mark;
  switch (parts[3][0]) {
    case 'n':
      if (!value.empty() || c.markId != 0) return std::nullopt;
      break;
    case 'i': {
      auto v = parseNumber<int64_t>(value);
      if (!v) return std::nullopt;
      mark.type = SQLITE_INTEGER, mark.integer = *v;
      break;
    }
    case 'r': {
      auto bits = value.size() == 16 ? parseNumber<uint64_t>(value, 16) : std::nullopt;
      if (!bits) return std::nullopt;
      mark.type = SQLITE_FLOAT;
      std::memcpy(&mark.real, &*bits, sizeof mark.real);
      break;
    }
    case 't':
    case 'b': {
      auto bytes = fromHex(value);
      if (!bytes) return std::nullopt;
      mark.type = parts[3][0] == 't' ? SQLITE_TEXT : SQLITE_BLOB;
      mark.bytes = std::move(*bytes);
      break;
    }
    default: return std::nullopt;
  }
  if (mark.type != SQLITE_NULL) c.mark = std::move(mark);
  if (encodeCursor(c) != text) return std::nullopt;  // one text per cursor
  return c;
}

FeedPage readFeed(sqlite3* db, const std::optional<FeedCursor>& given, int64_t limit) {
  store::ReadSnapshot snapshot(db);
  if (snapshot.begin() != SQLITE_OK) return failed(db);
  FeedPage page;
  FeedCursor& c = page.cursor;
  if (given) {
    c = *given;
    if (c.lastId > 0) {
      auto check = prepareRead(db, sql::kRowCheck);
      if (!check) return failed(db);
      sqlite3_bind_int64(check.get(), 1, c.lastId);
      const int rc = sqlite3_step(check.get());
      bool gone = false;
      if (rc == SQLITE_ROW) {
        gone = rowCheck(check.get(), {0, 1, 2, 3, 4}) != c.check;
      } else if (rc == SQLITE_DONE) {
        auto max = prepareRead(db, sql::kMaxRowid);
        if (!max || sqlite3_step(max.get()) != SQLITE_ROW) return failed(db);
        gone = sqlite3_column_int64(max.get(), 0) < c.lastId;
      } else {
        return failed(db);
      }
      if (gone) {
        page.outcome = FeedPage::Outcome::kGone;
        page.message = "the cursor's punch is no longer in the store: start again without a cursor";
        return page;
      }
    }
    // Deletions after the mark, of punches the client was given.
    int64_t examined = 0;
    const int64_t maxExamined = 4 * limit;
    const auto readDeletions = [&](std::string_view text) {
      auto stmt = prepareRead(db, text);
      if (!stmt) return false;
      if (c.mark) bindValue(stmt.get(), 1, *c.mark);
      sqlite3_bind_int64(stmt.get(), 2, c.markId);
      sqlite3_bind_int64(stmt.get(), 3, maxExamined - examined);
      int rc;
      while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        const int64_t id = sqlite3_column_int64(stmt.get(), 1);
        if (id <= given->lastId) {
          if (static_cast<int64_t>(page.changes.size()) == limit) return true;
          page.changes.push_back(changeOf(stmt.get(), 1, true));
        }
        ++examined;
        c.mark = columnValue(stmt.get(), 0);
        c.markId = id;
      }
      return rc == SQLITE_DONE;
    };
    if (!c.mark) {
      if (!readDeletions(sql::kDeletionsFromStart)) return failed(db);
    } else {
      if (!readDeletions(sql::kDeletionsAtMark)) return failed(db);
      if (examined < maxExamined && static_cast<int64_t>(page.changes.size()) < limit &&
          !readDeletions(sql::kDeletionsAfterMark)) {
        return failed(db);
      }
    }
  } else {
    // A new client was given nothing yet: no deletion so far concerns it.
    auto last = prepareRead(db, sql::kLastDeletion);
    if (!last) return failed(db);
    const int rc = sqlite3_step(last.get());
    if (rc == SQLITE_ROW) {
      c.mark = columnValue(last.get(), 0);
      c.markId = sqlite3_column_int64(last.get(), 1);
    } else if (rc != SQLITE_DONE) {
      return failed(db);
    }
  }
  // Live rows after the last one given.
  const int64_t room = limit - static_cast<int64_t>(page.changes.size());
  if (room > 0) {
    auto stmt = prepareRead(db, sql::kStoredAfter);
    if (!stmt) return failed(db);
    sqlite3_bind_int64(stmt.get(), 1, c.lastId);
    sqlite3_bind_int64(stmt.get(), 2, room);
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      page.changes.push_back(changeOf(stmt.get(), 0, false));
      c.lastId = page.changes.back().id;
      // The columns of kRowCheck, in its order.
      c.check = rowCheck(stmt.get(), {0, 1, 2, 3, 6});
    }
    if (rc != SQLITE_DONE) return failed(db);
  }
  return page;
}

}  // namespace velto::web
