// The phases of the views and their moves.
#include "store/views/index_life.h"

#include <algorithm>
#include <utility>

namespace velto::store {
namespace {

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for clang 16 (the fuzz build), which does not deduce an aggregate's arguments.
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// Moves a fingerprint out, leaving nothing behind (a moved-from optional still holds one).
std::optional<FileFingerprint> take(std::optional<FileFingerprint>& from) {
  return std::exchange(from, std::nullopt);
}

}  // namespace

IndexLife::State IndexLife::want(unsigned failures) {
  if (failures > 0) return Paused{failures};
  return Wanted{failures};
}

IndexLife::Output IndexLife::on(Event event, Input input) {
  using E = Event;
  Output out;
  // What the event brought goes back out unless the move keeps it.
  out.views = std::move(input.views);
  out.baseline = take(input.print);
  if (stopped()) return out;
  auto* empty = std::get_if<Empty>(&state_);
  auto* wanted = std::get_if<Wanted>(&state_);
  auto* building = std::get_if<Building>(&state_);
  auto* paused = std::get_if<Paused>(&state_);
  auto* unusable = std::get_if<Unusable>(&state_);
  auto* ready = std::get_if<Ready>(&state_);
  auto* catchingUp = std::get_if<CatchingUp>(&state_);
  // Dropping the views (or what a catch-up still holds of them) hands them out.
  const auto drop = [&] {
    if (ready) out.views = std::move(ready->views), out.baseline = take(ready->baseline);
    if (catchingUp) {
      out.views = std::move(catchingUp->views), out.baseline = take(catchingUp->baseline);
    }
  };
  switch (event) {
    case E::kStartAsked:
      if (empty) state_ = want(empty->failures);
      else if (unusable) state_ = want(0);
      break;
    case E::kNeeded:
      if (empty) state_ = want(empty->failures);
      else if (unusable && (!input.counter || input.counter != unusable->at)) state_ = want(0);
      break;
    case E::kBuildBegins:
      if (wanted) state_ = Building{wanted->failures, {}};
      break;
    case E::kPauseOver:
      if (paused) state_ = Wanted{paused->failures};
      break;
    case E::kInstalled:
      if (building && out.views.index) {
        out.views.index->apply(building->log);
        state_ = Ready{std::move(out.views), std::nullopt, Ready::Walk::kUnderWay};
      }
      break;
    case E::kBroken:
      if (building) state_ = Empty{building->failures + 1};
      break;
    case E::kUnusable:
      if (building) state_ = Unusable{input.counter};
      break;
    case E::kBaselineHolds:
      if (ready && ready->walk == Ready::Walk::kUnderWay) ready->walk = Ready::Walk::kHolding;
      break;
    case E::kBaselineDone:
      if (ready && ready->walk != Ready::Walk::kOver) {
        ready->walk = Ready::Walk::kOver;
        ready->baseline = take(out.baseline);
      }
      break;
    case E::kFileChanged:
      if (ready || catchingUp) {
        drop();
        state_ = want(0);
      }
      break;
    case E::kChangeSeen:
      if (ready && ready->baseline) {
        state_ = CatchingUp{std::move(ready->views), take(ready->baseline)};
      }
      break;
    case E::kCatchUpBegins:
      if (catchingUp) out.baseline = take(catchingUp->baseline);
      break;
    case E::kApplying:
      if (catchingUp) out.views = std::move(catchingUp->views);
      break;
    case E::kCaughtUp:
      if (catchingUp && out.views.index && out.baseline) {
        state_ = Ready{std::move(out.views), take(out.baseline), Ready::Walk::kOver};
      }
      break;
    case E::kStop:
      drop();
      state_ = Stopped{};
      break;
  }
  return out;
}

IndexLife::Phase IndexLife::phase() const {
  return std::visit(Overloaded{
                        [](const Empty&) { return Phase::kEmpty; },
                        [](const Wanted&) { return Phase::kWanted; },
                        [](const Building&) { return Phase::kBuilding; },
                        [](const Paused&) { return Phase::kPaused; },
                        [](const Unusable&) { return Phase::kUnusable; },
                        [](const Ready&) { return Phase::kInstalled; },
                        [](const CatchingUp&) { return Phase::kCatchingUp; },
                        [](const Stopped&) { return Phase::kStopped; },
                    },
                    state_);
}

unsigned IndexLife::failures() const {
  if (auto* s = std::get_if<Empty>(&state_)) return s->failures;
  if (auto* s = std::get_if<Wanted>(&state_)) return s->failures;
  if (auto* s = std::get_if<Building>(&state_)) return s->failures;
  if (auto* s = std::get_if<Paused>(&state_)) return s->failures;
  return 0;
}

bool IndexLife::settled() const {
  if (auto* ready = std::get_if<Ready>(&state_)) return ready->walk != Ready::Walk::kHolding;
  return !std::holds_alternative<Wanted>(state_) && !std::holds_alternative<Building>(state_) &&
         !std::holds_alternative<CatchingUp>(state_);
}

bool IndexLife::idle() const {
  if (auto* ready = std::get_if<Ready>(&state_)) return ready->walk == Ready::Walk::kOver;
  return std::holds_alternative<Empty>(state_) || std::holds_alternative<Unusable>(state_) ||
         std::holds_alternative<Stopped>(state_);
}

Views* IndexLife::answering() {
  auto* ready = std::get_if<Ready>(&state_);
  return ready ? &ready->views : nullptr;
}

const Views* IndexLife::answering() const {
  auto* ready = std::get_if<Ready>(&state_);
  return ready ? &ready->views : nullptr;
}

std::vector<IndexedRow>* IndexLife::buildLog() {
  auto* building = std::get_if<Building>(&state_);
  return building ? &building->log : nullptr;
}

bool IndexLife::canCatchUp() const {
  auto* ready = std::get_if<Ready>(&state_);
  return ready && ready->baseline.has_value();
}

IndexOffer IndexLife::offer() const {
  if (std::holds_alternative<Ready>(state_)) return IndexOffer::kAnswers;
  if (std::holds_alternative<CatchingUp>(state_)) return IndexOffer::kSoon;
  return IndexOffer::kNothing;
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
    case IndexLife::Phase::kStopped: return "stopped";
  }
  return "?";
}

std::chrono::milliseconds pauseAfter(unsigned failures) {
  const unsigned doublings = std::min(failures == 0 ? 0u : failures - 1, 5u);
  return std::min(std::chrono::milliseconds(1000 << doublings), std::chrono::milliseconds(30000));
}

}  // namespace velto::store
