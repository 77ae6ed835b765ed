// The validity protocol of in-memory views of adms.db.
#include "store/file_validity.h"

namespace velto::store {

// Before any count starts, or once it was forgotten, `expected_` is empty and every counter is
// kUnexplained. The sum is 32-bit unsigned, so a base of 4294967295 is followed by 0.
FileValidity::Verdict FileValidity::judge(uint32_t counter) const {
  if (expected_ && counter == *expected_) return Verdict::kExplained;
  // The writer has committed (the counter moved on by one) but not yet applied its rows.
  const bool inFlight = writing_ && writeBaseKnown_ && expected_ && writeBase_ == *expected_ &&
                        counter == writeBase_ + 1;
  return inFlight ? Verdict::kApplyInFlight : Verdict::kUnexplained;
}

FileValidity::Verdict FileValidity::await(std::unique_lock<std::mutex>& lock,
                                          std::condition_variable& changed,
                                          uint32_t counter) const {
  Verdict verdict = judge(counter);
  // The wait releases `lock`, so `expected_` may be moved or forgotten meanwhile; judging afresh
  // covers that and spurious wakeups.
  while (verdict == Verdict::kApplyInFlight) {
    changed.wait(lock);
    verdict = judge(counter);
  }
  return verdict;
}

// Until countFrom() sets a new counter, judge() explains nothing and endWrite() applies nothing.
FileValidity::Reaction FileValidity::unexplainedChange(bool canCatchUp) {
  expected_.reset();
  ++epoch_;
  ++lineage_;
  return canCatchUp ? Reaction::kCatchUp : Reaction::kDropAndRebuild;
}

// With a write base of 41, a snapshot at 41 may count and one at 42 may not until endWrite()
// clears `writing_`.
bool FileValidity::mayCountFrom(uint32_t counter) const {
  return !writing_ || !writeBaseKnown_ || writeBase_ == counter;
}

bool FileValidity::beginWrite(const std::optional<FileState>& state, bool* unexplained) {
  writing_ = true;
  writeBaseKnown_ = state && !state->wal;
  writeBase_ = writeBaseKnown_ ? state->changeCounter : 0;
  *unexplained = expected_ && (!writeBaseKnown_ || writeBase_ != *expected_);
  return !*unexplained && expected_.has_value();
}

bool FileValidity::holdsWrite() const {
  return writing_ && writeBaseKnown_ && expected_ && *expected_ == writeBase_;
}

bool FileValidity::endWrite(WriteEnd end, bool changed) {
  // holdsWrite() needs `writing_`, so it is asked before the flag is cleared.
  const bool apply = end == WriteEnd::kCommitted && changed && holdsWrite();
  if (apply) expected_ = writeBase_ + 1;
  writing_ = false;
  return apply;
}

}  // namespace velto::store
