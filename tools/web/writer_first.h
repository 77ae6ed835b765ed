// velto-web's reads give way to velto's writes. In this journal mode a commit waits until
// every reader has left; a writer that meets a reader at its commit sleeps in SQLite's busy
// handler in growing steps (1, 2, 5, 10 ms ...), so back-to-back read transactions of a
// client reading the whole feed would add those sleeps to a terminal's push. Before a read
// transaction, velto-web therefore looks at the file's locks (no lock of its own taken) and,
// while someone holds the write lock, waits for it to go, up to a bound.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace velto::store {
class CommittedHeader;
}

namespace velto::web {

class WriterFirst {
 public:
  // `path`: the store. Without a way to read its locks, reads go ahead at once.
  explicit WriterFirst(const std::string& path);
  ~WriterFirst();
  // Returns once nobody holds the write lock, or after `bound`.
  void await(std::chrono::microseconds bound = std::chrono::milliseconds(50)) const;

 private:
  std::unique_ptr<store::CommittedHeader> header_;
};

}  // namespace velto::web
