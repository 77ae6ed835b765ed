// Reading the header off the disk, outside any transaction.
#include "store/file/committed_header.h"

#include <atomic>

#include "store/file/file_format.h"

namespace velto::store {

std::unique_ptr<CommittedHeader> CommittedHeader::open(const std::string& path) {
  std::unique_ptr<CommittedHeader> header(new CommittedHeader());
  for (Handle& handle : header->handles_) {
    sqlite3* raw = nullptr;
    // Opening reads nothing under a lock; no statement ever runs on these connections.
    const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    handle.db.reset(raw);
    if (rc != SQLITE_OK) return nullptr;
    handle.file = mainFile(raw);
    if (handle.file == nullptr) return nullptr;
  }
  return header;
}

CommittedHeader::Reading CommittedHeader::read() {
  for (Handle& handle : handles_) {
    std::unique_lock<std::mutex> lock(handle.mutex, std::try_to_lock);
    if (lock) return readWith(handle);
  }
  // All in use: wait for one, a different one each time.
  static std::atomic<size_t> next{0};
  Handle& handle = handles_[next.fetch_add(1, std::memory_order_relaxed) % kHandles];
  std::lock_guard<std::mutex> lock(handle.mutex);
  return readWith(handle);
}

CommittedHeader::Reading CommittedHeader::readWith(Handle& handle) {
  Reading reading;
  int reserved = 1;
  sqlite3_file* file = handle.file;
  if (file->pMethods->xCheckReservedLock(file, &reserved) != SQLITE_OK) return reading;
  reading.writeLocked = reserved != 0;
  reading.state = readFileState(file);
  return reading;
}

}  // namespace velto::store
