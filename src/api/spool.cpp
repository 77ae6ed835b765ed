/*
 * Bytes collect in buffer_ and move to the end of the file when a flush finds too many, so the
 * file holds the older part and the buffer the newer. Sending therefore replays the file first,
 * then the buffer. The first failure stays in status_ and stops further spilling.
 */
#include "api/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/temp_file.h"

namespace velto::api {
namespace {

// Pieces handed to the response writer when the body comes back from the file.
constexpr size_t kPieceBytes = 64 * 1024;

}  // namespace

Spool::~Spool() {
  if (fd_ >= 0) ::close(fd_);
}

void Spool::flushIfFull() {
  // The limit itself still fits: with the default, 1048576 bytes stay in memory and one more moves
  // the whole buffer out.
  if (buffer_.size() > memoryLimit_ && status_.isOk()) spill();
}

void Spool::spill() {
  if (fd_ < 0) fd_ = base::openUnnamedTempFile("velto-spool");
  if (fd_ < 0) {
    status_ = base::Status(errno, 0, std::string("spool file: ") + std::strerror(errno));
    return;
  }
  std::string_view rest = buffer_;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      status_ = base::Status(errno, 0, std::string("spool file: ") + std::strerror(errno));
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  buffer_.clear();
}

void Spool::clear() {
  buffer_.clear();
  // ftruncate leaves the file position where it was; without the seek to 0, the next spill would
  // start with a gap of zero bytes.
  if (fd_ >= 0 && (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) &&
      status_.isOk()) {
    status_ = base::Status(errno, 0, std::string("spool file: ") + std::strerror(errno));
  }
}

bool Spool::sendTo(http::ResponseWriter& res) {
  if (fd_ >= 0) {
    std::string piece(kPieceBytes, '\0');
    off_t offset = 0;
    while (true) {
      const ssize_t n = ::pread(fd_, piece.data(), piece.size(), offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      res.write(std::string_view(piece.data(), static_cast<size_t>(n)));
      offset += n;
    }
  }
  for (size_t at = 0; at < buffer_.size(); at += kPieceBytes) {
    res.write(std::string_view(buffer_).substr(at, kPieceBytes));
  }
  return true;
}

}  // namespace velto::api
