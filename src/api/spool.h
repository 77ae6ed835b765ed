// Holds a reply body while it is being produced: in memory up to a limit, beyond it in an
// unnamed temporary file. Lets a download finish reading the store (and release its read
// lock) before a client of any speed is served, without holding a large body in memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/status.h"
#include "http/handler.h"

namespace velto::api {

class Spool {
 public:
  explicit Spool(size_t memoryLimit = kDefaultMemoryLimit) : memoryLimit_(memoryLimit) {}
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  static constexpr size_t kDefaultMemoryLimit = 1024 * 1024;

  // The buffer to append to; call flushIfFull() after appending.
  std::string& buffer() { return buffer_; }
  // Moves the buffer to the file once it holds more than the memory limit. A failure to
  // write the file is kept and reported by status().
  void flushIfFull();
  base::Status status() const { return status_; }
  // Whether anything went to the file.
  bool spilled() const { return fd_ >= 0; }

  // Forgets everything appended so far (a write failure stays reported).
  void clear();

  // Writes everything to `res` in pieces. Gives false when reading the file back failed
  // part-way (the reply is then incomplete).
  bool sendTo(http::ResponseWriter& res);

 private:
  void spill();

  size_t memoryLimit_;
  std::string buffer_;
  int fd_ = -1;
  base::Status status_;
};

}  // namespace velto::api
