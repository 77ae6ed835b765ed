// Bringing a table of the file, and its index, up to date: the schema only moves forward.
#pragma once

#include <mutex>

#include "base/status.h"
#include "store/records.h"

namespace velto::store {

class Connection;
class ConnectionPool;
class LiveIndex;

// Adds the table of `type`, its missing columns and its index; never drops or alters
// anything. The file's schema is read on a pooled connection; each statement that changes it
// is a write transaction of velto's writer (write_transaction.h). A statement that fails is
// printed and ends it.
base::Status upgradeTable(ConnectionPool& pool, std::mutex& writerMutex, Connection& writer,
                          LiveIndex& views, RecordType type);

}  // namespace velto::store
