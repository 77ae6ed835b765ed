// Opening the store: the connection pool and its first connection.
#include "store/record_store.h"
#include "store/upload_queue.h"

#include <source_location>

#include "store/connection_pool.h"
#include "store/console.h"

namespace velto::store {

Store::Store(std::unique_ptr<ConnectionPool> pool)
    : pool_(std::move(pool)), uploads_(std::make_unique<UploadQueue>()) {}

Store::~Store() = default;

std::unique_ptr<Store> Store::openStore(const std::string& path, base::Status* error) {
  std::unique_ptr<ConnectionPool> pool;
  base::Status status = ConnectionPool::open(path, pool);
  if (!status.isOk()) {
    printOpenFailure(std::source_location::current(), status.message());
    if (error != nullptr) *error = std::move(status);
    return nullptr;
  }
  if (error != nullptr) *error = base::Status::ok();
  return std::unique_ptr<Store>(new Store(std::move(pool)));
}

}  // namespace velto::store
