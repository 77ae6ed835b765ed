// The life of the views of adms.db in memory (the index of live records and `last_syncs`) as
// one state: which phase they are in, with what each phase owns, and the one function that
// moves it. Pure: no locks, threads or clock (LiveIndex holds it under its mutex and carries
// out what a phase asks for).
//
//   Empty      no views, no build wanted. Requests go the plain way.
//   Wanted     a build is wanted; the builder starts it next. Requests are held back.
//   Building   a build runs, with the log of velto's rows committed meanwhile. Requests are
//              held back: a plain scan of their own would take a scan slot from the build
//              and last about as long.
//   Ready      the views answer (while the file's counter is explained), with the file's
//              fingerprint taken at a counter they held (the baseline), once its walk is
//              over. From the walk's first pause on, requests are held back until it ends.
//   CatchingUp another program changed the file under the views; the builder reads what
//              changed and applies it (in proportion to the change). The views and their
//              baseline are the catch-up's: they answer nothing meanwhile, and the catch-up
//              works on them outside the owner's lock. Requests are held back, as during a
//              build, which is far longer.
//   Paused     a build was wanted after builds that another program's writes broke; the
//              builder waits out pauseAfter(failures) first. Requests go the plain way
//              instead of waiting for a build that the next write would break again.
//   Unusable   the last build found the file unusable (write-ahead log, other declared
//              types) at a counter; nothing is tried until the file changes.
//   Stopped    the owner is going away: nothing moves any more, nothing is held back.
//
// Moves hand out what the new phase no longer owns (dropped views, a baseline or views lent
// to the catch-up), so that the owner frees or uses them outside its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "store/views/last_sync_table.h"
#include "store/views/punch_index.h"
#include "store/views/scan_limiter.h"
#include "store/file/file_fingerprint.h"

namespace velto::store {

// What answers requests from memory: the index, and `last_syncs` when it is kept.
struct Views {
  std::unique_ptr<PunchIndex> index = nullptr;
  std::unique_ptr<LastSyncTable> lastSyncs = nullptr;  // null: `last_syncs` is not kept
};

// The phases' own data (IndexLife below).
namespace life {
struct Empty { unsigned failures = 0; };
struct Wanted { unsigned failures = 0; };
struct Building {
  unsigned failures = 0;
  std::vector<IndexedRow> log;  // velto's rows committed during the build
};
struct Paused { unsigned failures = 0; };
struct Unusable { std::optional<uint32_t> at; };
struct Ready {
  Views views;
  std::optional<FileFingerprint> baseline;
  // The baseline's walk: under way, holding requests back since its first pause, or over.
  enum class Walk { kUnderWay, kHolding, kOver } walk = Walk::kUnderWay;
};
struct CatchingUp {
  Views views;                              // until kApplying
  std::optional<FileFingerprint> baseline;  // until kCatchUpBegins
};
struct Stopped {};

// What an event brings.
struct Input {
  std::optional<uint32_t> counter = std::nullopt;       // kNeeded, kUnusable
  Views views = {};                                     // kInstalled, kCaughtUp
  std::optional<FileFingerprint> print = std::nullopt;  // kBaselineDone, kCaughtUp
};
// What a move hands out.
struct Output {
  Views views = {};
  std::optional<FileFingerprint> baseline = std::nullopt;
};
}  // namespace life

class IndexLife {
 public:
  enum class Phase {
    kEmpty, kWanted, kBuilding, kInstalled, kPaused, kUnusable, kCatchingUp, kStopped
  };
  enum class Event {
    kStartAsked,     // start-up asks for a build
    kNeeded,         // a request found no views (with the counter it read)
    kBuildBegins,    // the builder takes a wanted build
    kPauseOver,      // the builder waited out the pause
    kInstalled,      // the build gives its views (the log is applied to them)
    kBroken,         // another program's writes broke the build
    kUnusable,       // the build found the file unusable (at the counter it read)
    kBaselineHolds,  // the baseline's walk paused for the first time: hold requests back
    kBaselineDone,   // the baseline's walk is over (with the fingerprint, when it took one)
    kFileChanged,    // the views are dropped: the file changed under them (also when
                     // catching up found the change too large or unreadable)
    kChangeSeen,     // the file changed under the views, which are to catch up
    kCatchUpBegins,  // the catch-up takes the baseline, to find what changed
    kApplying,       // the catch-up takes the views, to apply the change
    kCaughtUp,       // the catch-up gives the views back, with the next baseline
    kStop,           // the owner is going away
  };
  using Input = life::Input;
  using Output = life::Output;

  // The one function that moves the phase; events that do not apply to it change nothing
  // (and hand out what they brought).
  Output on(Event event, Input input = {});

  Phase phase() const;
  // Builds in a row that another program's writes broke.
  unsigned failures() const;
  // Whether held-back requests go on: in every phase but Wanted, Building and CatchingUp,
  // and Ready while its baseline's walk holds them. A parked request resumes exactly when a
  // move makes this true.
  bool settled() const;
  // Nothing for the builder to do: no build running, wanted or paused, no catch-up, no
  // baseline's walk under way.
  bool idle() const;
  bool stopped() const { return std::holds_alternative<Stopped>(state_); }

  // The views that answer requests: in Ready only.
  Views* answering();
  const Views* answering() const;
  // Where velto's committed rows go while a build runs (Building only).
  std::vector<IndexedRow>* buildLog();
  // Whether the views hold a baseline to catch up from (file_validity.h, the decision point).
  bool canCatchUp() const;
  // What a request waiting for a scan slot may expect of the views.
  IndexOffer offer() const;

 private:
  using Empty = life::Empty;
  using Wanted = life::Wanted;
  using Building = life::Building;
  using Paused = life::Paused;
  using Unusable = life::Unusable;
  using Ready = life::Ready;
  using CatchingUp = life::CatchingUp;
  using Stopped = life::Stopped;
  using State = std::variant<Empty, Wanted, Building, Paused, Unusable, Ready, CatchingUp, Stopped>;

  // A build is wanted after `failures` broken ones: at once, or after a pause.
  static State want(unsigned failures);

  State state_;
};

std::string_view phaseName(IndexLife::Phase phase);

// The pause before a build after `failures` (>= 1) broken builds in a row: 1 s, doubling,
// at most 30 s.
std::chrono::milliseconds pauseAfter(unsigned failures);

}  // namespace velto::store
