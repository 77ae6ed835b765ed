// Archive progress: the figures and the two ways of showing them.
#include "archive_progress.h"

#include <chrono>
#include <cmath>

namespace velto::admin {
namespace {

constexpr int kBarWidth = 30;

// 1234567 -> "1,234,567": counts of millions read at a glance.
std::string grouped(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string duration(double seconds) {
  const auto s = static_cast<int64_t>(std::llround(seconds));
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
}

}  // namespace

ArchiveProgress::ArchiveProgress(FILE* err, bool terminal, bool quiet, Clock clock)
    : err_(err), terminal_(terminal), quiet_(quiet), clock_(std::move(clock)) {
  if (!clock_) {
    clock_ = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }
}

std::string ArchiveProgress::describe(const ArchiveResult& now, double elapsedSeconds) {
  std::string text = grouped(now.moved) + " of " + grouped(now.planned) + " punches moved";
  if (now.planned > 0) {
    text += " (" + std::to_string(now.moved * 100 / now.planned) + "%)";
  }
  if (now.moved > 0 && elapsedSeconds > 0) {
    const double rate = static_cast<double>(now.moved) / elapsedSeconds;
    text += ", " + grouped(std::llround(rate)) + " a second";
    if (now.moved < now.planned) {
      text += ", about " + duration(static_cast<double>(now.planned - now.moved) / rate) + " left";
    }
  }
  return text;
}

void ArchiveProgress::write(const std::string& text) {
  std::fputs(text.c_str(), err_);
  std::fflush(err_);
}

void ArchiveProgress::update(const ArchiveResult& now) {
  if (quiet_) return;
  const double t = clock_();
  if (start_ < 0) {
    start_ = lastLine_ = t;
    write("velto-admin: archive: " + grouped(now.planned) + " punches to move\n");
    return;
  }
  const std::string text = describe(now, t - start_);
  if (terminal_) {
    const int filled =
        now.planned > 0 ? static_cast<int>(now.moved * kBarWidth / now.planned) : kBarWidth;
    // \33[K clears what a longer line before left.
    write("\r[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "] " + text +
          "\33[K");
    barShown_ = true;
  } else if (t - lastLine_ >= kLineEverySeconds) {
    lastLine_ = t;
    write("velto-admin: archive: " + text + "\n");
  }
}

void ArchiveProgress::finish(const ArchiveResult& done) {
  if (quiet_) return;
  if (barShown_) write("\n");
  const double elapsed = start_ < 0 ? 0 : clock_() - start_;
  std::string text = "velto-admin: archive: moved " + grouped(done.moved) + " punches in " +
                     duration(elapsed);
  if (done.moved > 0 && elapsed > 0) {
    text += " (" + grouped(std::llround(static_cast<double>(done.moved) / elapsed)) + " a second)";
  }
  write(text + "\n");
}

}  // namespace velto::admin
