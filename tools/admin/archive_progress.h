// What an archive tells the operator while it runs, on standard error: on a terminal one bar
// redrawn after each batch, else (a log, the journal) one line every few seconds. Each shows
// the punches moved, the rate since the first batch began and the time left at that rate.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "archive.h"

namespace velto::admin {

class ArchiveProgress {
 public:
  // Seconds on a clock that only goes forward; the default is the steady clock.
  using Clock = std::function<double()>;
  static constexpr double kLineEverySeconds = 5;

  ArchiveProgress(FILE* err, bool terminal, bool quiet, Clock clock = {});

  // After the count (moved 0) and after each batch.
  void update(const ArchiveResult& now);
  // Once at the end: the last state, always written (unless quiet).
  void finish(const ArchiveResult& done);

  // "1,200,000 of 2,500,000 punches moved (48%), 41,000 a second, about 32 s left".
  static std::string describe(const ArchiveResult& now, double elapsedSeconds);

 private:
  void write(const std::string& text);

  FILE* err_;
  bool terminal_, quiet_;
  Clock clock_;
  double start_ = -1, lastLine_ = 0;
  bool barShown_ = false;
};

}  // namespace velto::admin
