// The reply queue's memory part and temporary file.
#include "http/reply_queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/temp_file.h"

namespace velto::http {
namespace {

// pwrite may take only part of the data, so the loop goes on from where it stopped. The offset is
// explicit, so the descriptor's own position plays no part.
bool writeAt(int fd, std::string_view data, uint64_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure; retrying it could loop forever.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

ReplyQueue::~ReplyQueue() { clear(); }

// A piece is never split between memory and file: with 60 KiB waiting in memory, an append of 5
// KiB goes to the file whole.
bool ReplyQueue::append(std::string_view data) {
  if (data.empty()) return true;
  // Bytes go to memory only while nothing waits in the file, so that order is kept.
  if (fd_ < 0 && memory_.size() - memoryAt_ + data.size() <= kMemoryBytes) {
    memory_.append(data);
    size_ += data.size();
    return true;
  }
  if (fd_ < 0) {
    fd_ = base::openUnnamedTempFile("velto-reply");
    if (fd_ < 0) return false;
  }
  // The counts move only after the whole piece is written, so a failed append leaves no partial
  // bytes visible to front().
  if (!writeAt(fd_, data, fileEnd_)) return false;
  fileEnd_ += data.size();
  size_ += data.size();
  return true;
}

// Memory comes first, then the piece already read back, then the next piece of the file, which is
// the order of the appends.
std::string_view ReplyQueue::front() {
  if (memoryAt_ < memory_.size()) return std::string_view(memory_).substr(memoryAt_);
  if (pieceAt_ < piece_.size()) return std::string_view(piece_).substr(pieceAt_);
  if (fd_ < 0 || fileAt_ >= fileEnd_) return {};
  // With 100 KiB left in the file, the first piece is 64 KiB and the next 36 KiB.
  piece_.resize(static_cast<size_t>(std::min<uint64_t>(kPieceBytes, fileEnd_ - fileAt_)));
  pieceAt_ = 0;
  size_t got = 0;
  while (got < piece_.size()) {
    const ssize_t n =
        ::pread(fd_, piece_.data() + got, piece_.size() - got, static_cast<off_t>(fileAt_ + got));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before fileEnd_. size_ keeps its value, so empty() stays false and
    // the caller can tell this failure from a finished reply.
    if (n <= 0) {
      piece_.clear();
      return {};
    }
    got += static_cast<size_t>(n);
  }
  // fileAt_ moves on reading, not on sending; from here pieceAt_ tracks what of the piece has gone
  // out.
  fileAt_ += got;
  return piece_;
}

// `n` must not exceed the size of the last front(), or size_ wraps below zero.
void ReplyQueue::consume(size_t n) {
  size_ -= n;
  if (memoryAt_ < memory_.size()) {
    memoryAt_ += n;
    if (memoryAt_ == memory_.size()) {
      // Assigning a new string gives the buffer back, where clearing the old one would usually
      // keep its capacity.
      memory_ = std::string();
      memoryAt_ = 0;
    }
    return;
  }
  pieceAt_ += n;
  if (pieceAt_ >= piece_.size()) {
    piece_ = std::string();
    pieceAt_ = 0;
  }
  // Once all is sent the file is closed, so that later appends start in memory again.
  if (size_ == 0) clear();
}

void ReplyQueue::clear() {
  memory_ = std::string();
  memoryAt_ = 0;
  piece_ = std::string();
  pieceAt_ = 0;
  if (fd_ >= 0) ::close(fd_);
  // Resetting the descriptor lets clear() run again, as the destructor does, without closing it
  // twice.
  fd_ = -1;
  fileAt_ = fileEnd_ = 0;
  size_ = 0;
}

}  // namespace velto::http
