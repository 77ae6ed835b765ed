// The validity protocol of in-memory views of adms.db.
#include "store/file/file_validity.h"

#include <algorithm>

namespace velto::store {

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
  while (verdict == Verdict::kApplyInFlight) {
    changed.wait(lock);
    verdict = judge(counter);
  }
  return verdict;
}

FileValidity::Reaction FileValidity::unexplainedChange(bool canCatchUp) {
  expected_.reset();
  ++epoch_;
  ++lineage_;
  return canCatchUp ? Reaction::kCatchUp : Reaction::kDropAndRebuild;
}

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

bool FileValidity::endWrite(WriteEnd end, bool changed, bool touchesRecords) {
  const bool apply = end == WriteEnd::kCommitted && changed && holdsWrite();
  if (apply) expected_ = writeBase_ + 1;
  if (end == WriteEnd::kCommitted && changed) {
    if (!writeBaseKnown_) {
      ownCommits_.clear();  // a move nobody can place: no range across it is explained
    } else {
      if (ownCommits_.size() == kOwnWriteLog) ownCommits_.pop_front();
      ownCommits_.push_back({writeBase_, touchesRecords});
    }
  }
  writing_ = false;
  return apply;
}

FileValidity::Between FileValidity::ownWritesBetween(uint32_t from, uint32_t to) const {
  const uint32_t moves = to - from;  // the counter wraps
  // Whether the newest `count` commits started from from, from + 1, ...
  const auto newestFrom = [&](uint32_t count) {
    if (count > ownCommits_.size()) return false;
    const size_t first = ownCommits_.size() - count;
    for (uint32_t i = 0; i < count; ++i) {
      if (ownCommits_[first + i].base != from + i) return false;
    }
    return true;
  };
  if (newestFrom(moves)) {
    const bool records = std::any_of(ownCommits_.end() - moves, ownCommits_.end(),
                                     [](const OwnCommit& c) { return c.touchesRecords; });
    return records ? Between::kOwnWithRecords : Between::kOwnWithoutRecords;
  }
  // The last move may be velto's commit on its way to endWrite.
  if (moves > 0 && writing_ && newestFrom(moves - 1)) return Between::kNotYet;
  return Between::kOther;
}

}  // namespace velto::store
