// The file's header as it is on disk right now, read without a transaction, and whether
// anyone holds the write lock: what lets a reader that takes no lock of its own answer from
// memory (file_validity.h, "Readers without a transaction").
//
// It reads through connections of its own that never run a statement and so never take a
// lock: a descriptor of velto's own on the file would drop every lock the process holds on
// it when closed (POSIX locks), SQLite's descriptors do not.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "store/file/file_state.h"
#include "store/sqlite/sqlite.h"

namespace velto::store {

class CommittedHeader {
 public:
  // Nothing when `path` cannot be opened (readers then take the transaction's way).
  static std::unique_ptr<CommittedHeader> open(const std::string& path);

  struct Reading {
    std::optional<FileState> state;  // nothing when unreadable (an empty file, say)
    // Some connection, of this process or another, holds the write lock (RESERVED or
    // more): it may be about to take the exclusive lock that makes readers wait.
    bool writeLocked = true;
  };
  // Thread-safe. A read costs two system calls; readers at once use different handles, so
  // that they seldom wait for one another.
  Reading read();

 private:
  struct Handle {
    std::mutex mutex;
    DbPtr db;
    sqlite3_file* file = nullptr;
  };
  // More than the serving threads that poll at once on a machine of a few cores.
  static constexpr size_t kHandles = 4;

  CommittedHeader() = default;
  static Reading readWith(Handle& handle);

  std::array<Handle, kHandles> handles_;
};

}  // namespace velto::store
