// The life of the index of live records as a state machine: which phase it is in, and the
// one function that moves it. Pure: no locks, threads or clock (LiveIndex holds it under its
// mutex and carries out what a phase asks for).
//
//   kEmpty      no index, no build wanted. Requests go the plain way.
//   kWanted     a build is wanted; the builder starts it next. Requests are held back.
//   kBuilding   a build runs. Requests are held back: a plain scan of their own would take a
//               scan slot from the build and last about as long.
//   kInstalled  the index answers (while the file's counter is explained).
//   kCatchingUp another program changed the file under the installed index; the builder
//               reads what changed and applies it (a moment, in proportion to the change).
//               Requests are held back, as during a build, which is far longer.
//   kPaused     a build was wanted after builds that another program's writes broke; the
//               builder waits out pauseAfter(failures) first. Requests go the plain way
//               instead of waiting for a build that the next write would break again.
//   kUnusable   the last build found the file unusable (write-ahead log, other declared
//               types) at counter `unusableAt`; nothing is tried until the file changes.
//
// Settled (held-back requests go on) in every phase but kWanted, kBuilding and kCatchingUp,
// so a parked request resumes exactly when on() leaves one of those for a settled phase.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velto::store {

class IndexLife {
 public:
  enum class Phase { kEmpty, kWanted, kBuilding, kInstalled, kPaused, kUnusable, kCatchingUp };
  enum class Event {
    kStartAsked,   // start-up asks for a build
    kNeeded,       // a request found no index (with the counter it read)
    kBuildBegins,  // the builder takes a wanted build
    kPauseOver,    // the builder waited out the pause
    kInstalled,    // the build installed the index
    kBroken,       // another program's writes broke the build
    kUnusable,     // the build found the file unusable (at the counter it read)
    kFileChanged,  // the installed index was dropped: the file changed under it (also
                   // when catching up found the change too large or unreadable)
    kChangeSeen,   // the file changed under the installed index, which is to catch up
    kCaughtUp,     // the index took the change in
  };

  Phase phase() const { return phase_; }
  // Builds in a row that another program's writes broke.
  unsigned failures() const { return failures_; }
  bool settled() const {
    return phase_ != Phase::kWanted && phase_ != Phase::kBuilding && phase_ != Phase::kCatchingUp;
  }
  // No build running, wanted or waiting out a pause.
  bool idle() const {
    return phase_ == Phase::kEmpty || phase_ == Phase::kInstalled || phase_ == Phase::kUnusable;
  }

  // Moves the phase; events that do not apply to the phase change nothing. `counter` is the
  // file change counter of kNeeded and kUnusable.
  void on(Event event, std::optional<uint32_t> counter = std::nullopt);

 private:
  void want();

  Phase phase_ = Phase::kEmpty;
  unsigned failures_ = 0;
  std::optional<uint32_t> unusableAt_;
};

std::string_view phaseName(IndexLife::Phase phase);

// The pause before a build after `failures` (>= 1) broken builds in a row: 1 s, doubling,
// at most 30 s.
std::chrono::milliseconds pauseAfter(unsigned failures);

}  // namespace velto::store
