// The bytes of a reply that the peer has not taken yet. The handler's writes go straight to
// the socket while it takes them; what it does not take waits here and the session sends it
// asynchronously once the handler has returned, so that a slow reader holds no thread. Up to
// kMemoryBytes wait in memory, the rest in an unnamed temporary file, so that a slow reader of
// a large download costs its socket buffers and at most kMemoryBytes + kPieceBytes of memory.
// Used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velto::http {

class ReplyQueue {
 public:
  static constexpr size_t kMemoryBytes = 64 * 1024;
  // Bytes read back from the file per write.
  static constexpr size_t kPieceBytes = 64 * 1024;

  ReplyQueue() = default;
  ~ReplyQueue();
  ReplyQueue(const ReplyQueue&) = delete;
  ReplyQueue& operator=(const ReplyQueue&) = delete;

  bool empty() const { return size_ == 0; }
  uint64_t size() const { return size_; }
  // Appends bytes after those already waiting. Gives false when the file could not be
  // written (the reply is then broken: its connection must close).
  bool append(std::string_view data);
  // The next bytes to send: a view valid until consume() or append(). Empty when the file
  // could not be read back.
  std::string_view front();
  // `n` bytes of front() have gone out.
  void consume(size_t n);
  // Forgets everything and frees memory and file.
  void clear();

 private:
  std::string memory_;  // the first bytes waiting, from memoryAt_
  size_t memoryAt_ = 0;
  int fd_ = -1;  // the bytes after memory_, from fileAt_ to fileEnd_
  uint64_t fileAt_ = 0;
  uint64_t fileEnd_ = 0;
  std::string piece_;  // read back from the file, from pieceAt_
  size_t pieceAt_ = 0;
  uint64_t size_ = 0;
};

}  // namespace velto::http
