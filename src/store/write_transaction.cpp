// The writer's transaction and what it tells the views.
#include "store/write_transaction.h"

#include <optional>

#include "store/file/file_state.h"

namespace velto::store {

WriteTransaction::WriteTransaction(std::mutex& writerMutex, Connection& writer, LiveIndex& views)
    : lock_(writerMutex), writer_(writer), views_(views), transaction_(writer.db()) {}

WriteTransaction::~WriteTransaction() {
  // The rollback comes first, then the views learn of it: a reader that sees the counter of
  // before again must find the views at it.
  transaction_.rollback();
  if (told_ && !ended_) views_.endWrite(FileValidity::WriteEnd::kRolledBack, false, {});
}

int WriteTransaction::begin(bool* indexed, const std::function<void(const PunchIndex&)>& query) {
  const int rc = transaction_.begin("BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return rc;
  std::optional<FileState> state;
  if (sqlite3_txn_state(db(), "main") == SQLITE_TXN_WRITE) state = readFileState(db());
  told_ = true;
  const bool holds = views_.beginWrite(state, query);
  if (indexed != nullptr) *indexed = holds;
  return SQLITE_OK;
}

int WriteTransaction::commit(bool changed, std::vector<IndexedRow> rows,
                             std::span<const LiveIndex::LastSyncWrite> lastSyncs) {
  const int rc = transaction_.commit();
  if (rc != SQLITE_OK) {
    transaction_.rollback();
    ended_ = true;
    views_.endWrite(FileValidity::WriteEnd::kRolledBack, false, {});
    return rc;
  }
  ended_ = true;
  views_.endWrite(FileValidity::WriteEnd::kCommitted, changed, std::move(rows), lastSyncs);
  return SQLITE_OK;
}

}  // namespace velto::store
