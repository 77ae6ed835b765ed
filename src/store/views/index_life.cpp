// The phases of the index and their moves.
#include "store/views/index_life.h"

#include <algorithm>

namespace velto::store {

void IndexLife::want() { phase_ = failures_ > 0 ? Phase::kPaused : Phase::kWanted; }

void IndexLife::on(Event event, std::optional<uint32_t> counter) {
  using P = Phase;
  switch (event) {
    case Event::kStartAsked:
      if (phase_ == P::kEmpty || phase_ == P::kUnusable) want();
      return;
    case Event::kNeeded:
      if (phase_ == P::kEmpty) want();
      if (phase_ == P::kUnusable && (!counter || counter != unusableAt_)) want();
      return;
    case Event::kBuildBegins:
      if (phase_ == P::kWanted) phase_ = P::kBuilding;
      return;
    case Event::kPauseOver:
      if (phase_ == P::kPaused) phase_ = P::kWanted;
      return;
    case Event::kInstalled:
      if (phase_ == P::kBuilding) phase_ = P::kInstalled, failures_ = 0;
      return;
    case Event::kBroken:
      if (phase_ == P::kBuilding) phase_ = P::kEmpty, ++failures_;
      return;
    case Event::kUnusable:
      if (phase_ == P::kBuilding) phase_ = P::kUnusable, failures_ = 0, unusableAt_ = counter;
      return;
    case Event::kFileChanged:
      if (phase_ == P::kInstalled || phase_ == P::kCatchingUp) want();
      return;
    case Event::kChangeSeen:
      if (phase_ == P::kInstalled) phase_ = P::kCatchingUp;
      return;
    case Event::kCaughtUp:
      if (phase_ == P::kCatchingUp) phase_ = P::kInstalled;
      return;
  }
}

std::string_view phaseName(IndexLife::Phase phase) {
  switch (phase) {
    case IndexLife::Phase::kEmpty: return "empty";
    case IndexLife::Phase::kWanted: return "wanted";
    case IndexLife::Phase::kBuilding: return "building";
    case IndexLife::Phase::kInstalled: return "installed";
    case IndexLife::Phase::kPaused: return "paused";
    case IndexLife::Phase::kUnusable: return "unusable";
    case IndexLife::Phase::kCatchingUp: return "catching up";
  }
  return "?";
}

std::chrono::milliseconds pauseAfter(unsigned failures) {
  const unsigned doublings = std::min(failures == 0 ? 0u : failures - 1, 5u);
  return std::min(std::chrono::milliseconds(1000 << doublings), std::chrono::milliseconds(30000));
}

}  // namespace velto::store
