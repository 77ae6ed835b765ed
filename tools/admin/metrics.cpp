// Metrics: a few cheap reads and the Prometheus text they become.
#include "metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "admin_time.h"
#include "archive_count.h"
#include "base/zoned_time.h"
#include "store_file.h"

namespace velto::admin {
namespace {

// INDEXED BY: counting the entries of the small index reads far fewer pages than the table.
constexpr std::string_view kCount =
    "SELECT count(*) FROM records INDEXED BY idx_records_deleted_at WHERE deleted_at IS NULL";
// Used when the count above cannot be prepared: SQLite refuses a statement whose INDEXED BY names
// an index the file lacks.
constexpr std::string_view kCountPlain = "SELECT count(*) FROM records WHERE deleted_at IS NULL";
// The newest row is the live one with the highest id, not the one with the latest created_at. The
// walk starts at the end of the table and stops at the first live row, so it passes over only the
// deleted rows after it.
constexpr std::string_view kNewest =
    "SELECT created_at FROM records WHERE deleted_at IS NULL ORDER BY id DESC LIMIT 1";
constexpr std::string_view kSyncs =
    "SELECT serial_number, last_sync_timestamp FROM last_syncs ORDER BY rowid";

// Length of the valid UTF-8 sequence at the start of `s`, 0 when there is none.
size_t utf8Length(std::string_view s) {
  // The cast matters where char is signed: a byte such as 0xc3 would be negative there and fail
  // every range test below. Reading b(0) needs a non-empty `s`, which the loop in appendLabelValue
  // ensures.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t n;
  // These bounds apply to the second byte alone; later bytes may span all of 0x80 to 0xbf.
  unsigned char lo = 0x80, hi = 0xbf;
  if (c < 0x80) return 1;
  // Leads 0xc0 and 0xc1 are left to the final else, since they could only begin overlong forms of
  // ASCII.
  if (c >= 0xc2 && c <= 0xdf) n = 2;
  else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    // After 0xe0 a second byte below 0xa0 would be an overlong form; after 0xed one above 0x9f
    // would encode a surrogate.
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    // After 0xf0 a second byte below 0x90 would be overlong; after 0xf4 one above 0x8f would pass
    // U+10FFFF.
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  // Must come before b(1) is read, because a sequence may be cut off by the end of the text.
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xbf) return 0;
  }
  return n;
}

void family(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void gauge(std::string& out, const char* name, const char* help) {
  family(out, name, "gauge", help);
}

int64_t pragma(sqlite3* db, const char* sql, const std::string& path) {
  auto stmt = prepare(db, sql, path);
  const int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) throw AdminError(describeFailure(db, rc, path));
  return sqlite3_column_int64(stmt.get(), 0);
}

// The directory of the file, where its journal and the archive's count go too.
std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void appendLabelValue(std::string& out, std::string_view value) {
  while (!value.empty()) {
    const size_t n = utf8Length(value);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      // Only one byte is dropped, so a valid character right after a bad byte survives. The
      // cut-off sequence e2 82 therefore gives two replacement characters.
      value.remove_prefix(1);
      continue;
    }
    if (n == 1 && value[0] == '\\') out += "\\\\";
    else if (n == 1 && value[0] == '"') out += "\\\"";
    else if (n == 1 && value[0] == '\n') out += "\\n";
    else out.append(value.substr(0, n));
    value.remove_prefix(n);
  }
}

MetricsSnapshot readMetrics(sqlite3* db, const std::string& path) {
  MetricsSnapshot m;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) m.storeBytes = st.st_size;
  exec(db, "BEGIN", path);
  {
    // A file whose index is missing still counts, by the table.
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(db, kCount.data(), static_cast<int>(kCount.size()), &raw, nullptr);
    store::StmtPtr count = raw ? store::StmtPtr(raw) : prepare(db, kCountPlain, path);
    const int rc = sqlite3_step(count.get());
    if (rc != SQLITE_ROW) throw AdminError(describeFailure(db, rc, path));
    m.punchesStored = sqlite3_column_int64(count.get(), 0);
  }
  {
    auto newest = prepare(db, kNewest, path);
    const int rc = sqlite3_step(newest.get());
    if (rc == SQLITE_ROW) {
      // created_at as velto reads it back: a text of its store form, or an integer.
      const base::ZonedTime t =
          sqlite3_column_type(newest.get(), 0) == SQLITE_INTEGER
              ? base::fromStoredInteger(sqlite3_column_int64(newest.get(), 0))
              : base::parseStoredTimeText(columnText(newest.get(), 0));
      if (t.unixSeconds != base::ZonedTime::kZeroUnixSeconds) m.lastStoredUnix = t.unixSeconds;
    } else if (rc != SQLITE_DONE) {
      throw AdminError(describeFailure(db, rc, path));
    }
  }
  {
    std::map<std::string, int64_t, std::less<>> first;
    auto syncs = prepare(db, kSyncs, path);
    int rc;
    while ((rc = sqlite3_step(syncs.get())) == SQLITE_ROW) {
      first.emplace(std::string(columnText(syncs.get(), 0)), sqlite3_column_int64(syncs.get(), 1));
    }
    if (rc != SQLITE_DONE) throw AdminError(describeFailure(db, rc, path));
    for (auto& [sn, t] : first) m.terminals.push_back({sn, t});
  }
  // The header's count of free pages: space that new punches fill before the file grows.
  m.storeFreeBytes = pragma(db, "PRAGMA freelist_count", path) * pragma(db, "PRAGMA page_size", path);
  exec(db, "COMMIT", path);
  m.punchesArchived = readArchiveCount(path);
  struct statvfs fs {};
  if (::statvfs(directoryOf(path).c_str(), &fs) == 0) {
    m.filesystemAvailBytes = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
  }
  return m;
}

std::string formatMetrics(const MetricsSnapshot& m, int64_t now, int64_t silentAfter) {
  std::string out;
  gauge(out, "velto_punches_stored", "Punches stored in adms.db, soft-deleted ones not counted.");
  out += "velto_punches_stored " + std::to_string(m.punchesStored) + "\n";
  if (m.punchesArchived) {
    family(out, "velto_punches_archived_total", "counter",
           "Punches moved out of adms.db into archive files by velto-admin archive.");
    out += "velto_punches_archived_total " + std::to_string(*m.punchesArchived) + "\n";
  }
  gauge(out, "velto_terminal_last_sync_age_seconds",
        "Seconds since velto last wrote the terminal's last-sync time (at most every 2 minutes "
        "while it polls).");
  int64_t silent = 0;
  for (const auto& t : m.terminals) {
    out += "velto_terminal_last_sync_age_seconds{serial_number=\"";
    appendLabelValue(out, t.serialNumber);
    out += "\"} " + std::to_string(secondsSince(now, t.lastSync)) + "\n";
    silent += secondsSince(now, t.lastSync) > silentAfter;
  }
  gauge(out, "velto_terminals", "Terminals that have synced with velto.");
  out += "velto_terminals " + std::to_string(m.terminals.size()) + "\n";
  const std::string help =
      "Terminals whose last sync is more than " + std::to_string(silentAfter) + " seconds old.";
  gauge(out, "velto_terminals_silent", help.c_str());
  out += "velto_terminals_silent " + std::to_string(silent) + "\n";
  gauge(out, "velto_store_size_bytes", "Size of adms.db in bytes.");
  out += "velto_store_size_bytes " + std::to_string(m.storeBytes) + "\n";
  gauge(out, "velto_store_free_bytes",
        "Bytes of adms.db on its free list (archived punches' space), reused before it grows.");
  out += "velto_store_free_bytes " + std::to_string(m.storeFreeBytes) + "\n";
  if (m.filesystemAvailBytes) {
    gauge(out, "velto_store_filesystem_avail_bytes",
          "Bytes free to unprivileged users on the file system that holds adms.db.");
    out += "velto_store_filesystem_avail_bytes " + std::to_string(*m.filesystemAvailBytes) + "\n";
  }
  if (m.lastStoredUnix) {
    gauge(out, "velto_last_punch_stored_age_seconds",
          "Seconds since the newest punch in adms.db was stored.");
    out += "velto_last_punch_stored_age_seconds " + std::to_string(secondsSince(now, *m.lastStoredUnix)) + "\n";
  }
  return out;
}

void writeFileAtomically(const std::string& file, const std::string& text) {
  // The temporary file shares the target's directory because rename cannot cross file systems; the
  // process id keeps two concurrent runs from writing to the same one.
  const std::string tmp = file + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw AdminError("cannot write " + tmp + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than asked, so `done` moves by what was taken. If 4096 of 10000
    // bytes go out, the next call starts at offset 4096 with 5904 left.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close and unlink may overwrite errno before the message is built.
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw AdminError("cannot write " + tmp + ": " + std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a write error only at close. The || then skips the rename, so the
  // previous file stays in place.
  if (::close(fd) != 0 || ::rename(tmp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw AdminError("cannot write " + file + ": " + std::strerror(err));
  }
}

}  // namespace velto::admin
