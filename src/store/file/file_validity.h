// The validity protocol of an in-memory answer (a "view" of adms.db, such as the index of
// live records): when it may answer for the snapshot a request sees, and how velto's own
// writes keep it so.
//
// Contract. A view is valid at one value of the file change counter (file_state.h),
// `expected`: it then holds exactly what reading the file at that counter would give.
//  - A reader reads the counter inside its own read transaction and asks judge(): kExplained
//    means the view answers for exactly the snapshot the reader sees (nobody can commit
//    while its shared lock is held); kApplyInFlight means velto's writer has committed but
//    not yet applied its rows: wait for endWrite() and ask again; kUnexplained means the
//    counter moved and velto's own writes do not explain it.
//  - velto's single writer calls beginWrite() once its write lock is held, with the counter
//    h it reads there (h must be `expected`, else someone else wrote), and endWrite() after
//    COMMIT or rollback: a committed change moves `expected` to h + 1 (h when nothing
//    changed; a rollback, also of a failed COMMIT, restores the header and leaves h).
//  - A build counts from its first snapshot (countFrom) and checks every later one with
//    judge(); epoch() moves at each unexplained change, so a build can tell it was overtaken.
//
// Readers without a transaction. A reader may instead read the counter straight off the disk
// (committed_header.h), holding no lock, and then ask judge() under the owner's mutex.
// kExplained then means the view holds the file as committed at some moment between the
// read and the answer: every commit writes the counter (in page 1, the first page written)
// before its commit point, so a counter equal to `expected` was the committed one at the
// read, or, when velto's writer committed it since, at that commit, which endWrite
// followed before the answer. A hot journal left by a crash shows the counter moved.
// Anything else takes the transaction's way. So that a reader answers from memory only
// where a transaction would have found the file readable, it also takes the transaction's
// way while someone holds the write lock, unless that is velto's writer between beginWrite
// and endWrite (writing()).
//
// Own writes between two snapshots. A reader that reads the file in several transactions
// (a catch-up's fingerprint of a large store, catch_up.h) asks ownWritesBetween(a, b) for
// the counters a and b its snapshots saw: every commit moves the counter by one, and
// beginWrite() learns the counter each of velto's writes starts from, so the moves from a to
// b are velto's own exactly when velto's commits since started from a, a + 1, ..., b - 1.
// Each commit is logged with whether it may have written `records`; the log keeps the last
// kOwnWriteLog commits, and a commit whose starting counter is unknown clears it.
//
// The one decision point: the counter moved and velto's own writes do not explain it. What
// happens then is decided by unexplainedChange() alone: a view that can tell what changed
// (it keeps a fingerprint of the file, table_fingerprint.h) catches up with the change;
// any other is dropped and rebuilt.
//
// Not thread-safe: every call holds the owner's mutex, the one that guards the view.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "store/file/file_state.h"

namespace velto::store {

class FileValidity {
 public:
  enum class Verdict { kExplained, kApplyInFlight, kUnexplained };
  // What the owner does after an unexplained change.
  enum class Reaction { kDropAndRebuild, kCatchUp };
  enum class WriteEnd { kCommitted, kRolledBack };

  Verdict judge(uint32_t counter) const;
  // judge(), waiting on `changed` (notified after every endWrite) while an apply is in
  // flight. `lock` holds the owner's mutex.
  Verdict await(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                uint32_t counter) const;
  // The decision point (see above). Forgets `expected` and moves the epoch. `canCatchUp`:
  // the view keeps what it needs to find the change.
  Reaction unexplainedChange(bool canCatchUp);

  // A build starts counting at its first snapshot's counter; a view that caught up counts
  // from the snapshot it read the change in.
  void countFrom(uint32_t counter) {
    expected_ = counter;
    ++lineage_;
  }
  // Whether a build's first snapshot at `counter` may count from it: false while velto's
  // writer has committed past it and not yet applied (its rows would be missed).
  bool mayCountFrom(uint32_t counter) const;
  // The view is gone without a change of the file (a build that ended without one).
  void forget() {
    expected_.reset();
    ++lineage_;
  }

  // Writer side. `state` is what the writer read under its write lock (nothing when
  // unreadable). Gives whether the view holds the snapshot being written; false with
  // `unexplained` set when the counter shows someone else's write.
  bool beginWrite(const std::optional<FileState>& state, bool* unexplained);
  // Whether the view holds, right now, the snapshot the writer is writing (a view installed
  // since beginWrite counts from that same snapshot).
  bool holdsWrite() const;
  // Gives whether the write's rows must be applied to the view (or kept for a build).
  // `touchesRecords`: the write may have changed `records` (false only for writes of
  // `last_syncs` alone).
  bool endWrite(WriteEnd end, bool changed, bool touchesRecords = true);

  // What moved the counter from `from` to `to` (see above): only velto's own writes, none
  // of which may have written `records`, or some that may have; kNotYet while velto's writer
  // is between beginWrite and endWrite (its commit may be the missing one: ask again after
  // endWrite); kOther for anything else (another program, a log too short to tell).
  enum class Between { kOwnWithoutRecords, kOwnWithRecords, kNotYet, kOther };
  Between ownWritesBetween(uint32_t from, uint32_t to) const;
  static constexpr size_t kOwnWriteLog = 1024;

  bool valid() const { return expected_.has_value(); }
  // velto's writer is between beginWrite and endWrite: it holds the write lock, and so no
  // other program can.
  bool writing() const { return writing_; }
  uint64_t epoch() const { return epoch_; }
  // Moves whenever `expected` is set or forgotten other than by velto's own writes: two
  // snapshots the view held with the same lineage differ by velto's own writes only.
  uint64_t lineage() const { return lineage_; }

 private:
  std::optional<uint32_t> expected_;
  uint64_t epoch_ = 0;
  uint64_t lineage_ = 0;
  bool writing_ = false;       // between beginWrite and endWrite
  bool writeBaseKnown_ = false;
  uint32_t writeBase_ = 0;     // the counter beginWrite read
  struct OwnCommit {
    uint32_t base;  // the counter it started from
    bool touchesRecords;
  };
  std::deque<OwnCommit> ownCommits_;  // oldest first, at most kOwnWriteLog
};

}  // namespace velto::store
