#include "writer_first.h"

#include <thread>

#include "store/file/committed_header.h"

namespace velto::web {

WriterFirst::WriterFirst(const std::string& path) : header_(store::CommittedHeader::open(path)) {}
WriterFirst::~WriterFirst() = default;

void WriterFirst::await(std::chrono::microseconds bound) const {
  if (!header_) return;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // velto's write transactions last a few ms: a look every 200 us costs two system calls.
  while (header_->read().writeLocked && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace velto::web
