// Starts the terminals, ends the run on time or on the punch target, and prints progress.
#include "simulation.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>

#include "terminal.h"

namespace velto::sim {
namespace asio = boost::asio;
namespace {

// Builds the terminals, then run() spawns one coroutine for each plus watch() and blocks until the
// io_context has no work left. watch() calls stop() when the time is up, and onAcknowledged(),
// called by a terminal after an upload, may call it sooner. stop() sets the shared flag and the
// drain deadline, then wakes sleeping terminals, which drain and report through onTerminalDone().
// The last report brings running_ to zero and cancels the watch timer, so that run() can return.
constexpr auto kProgressEvery = std::chrono::seconds(1);

// Lets a fault inside a coroutine (a bug, or memory running out) end the run loudly.
void rethrow(std::exception_ptr e) {
  // Asio calls this as each coroutine ends, with null after a normal end; a throw here leaves
  // through ioc_.run() to the caller of run().
  if (e) std::rethrow_exception(e);
}

// Pads to the width of the count, at least four digits: index 7 of 20 gives "0007" after the
// prefix, index 7 of 12345 gives "00007".
std::string serialOf(const std::string& prefix, int index, int count) {
  const int width = std::max<int>(4, static_cast<int>(std::to_string(count).size()));
  std::string digits = std::to_string(index);
  return prefix +
         std::string(static_cast<size_t>(std::max<int>(0, width - static_cast<int>(digits.size()))),
                     '0') +
         digits;
}

Simulation::Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Simulation::Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

Simulation::Simulation(asio::io_context& ioc, const Options& options,
                       asio::ip::tcp::endpoint server)
    : ioc_(ioc), options_(options), server_(server), watchTimer_(ioc) {
  terminals_.reserve(static_cast<size_t>(options_.terminals));
  for (int i = 1; i <= options_.terminals; ++i) {
    terminals_.push_back(
        std::make_unique<Terminal>(*this, serialOf(options_.prefix, i, options_.terminals),
                                   options_.seed + static_cast<uint32_t>(i),
                                   sourceFor(options_, static_cast<size_t>(i - 1))));
  }
}

// Defined here because destroying the unique_ptrs needs the complete Terminal type, which the
// header only declares.
Simulation::~Simulation() = default;

void Simulation::run() {
  start_ = Clock::now();
  // Set before any coroutine runs, since watch() ends as soon as it reads zero.
  running_ = static_cast<int>(terminals_.size());
  for (auto& t : terminals_) asio::co_spawn(ioc_, t->run(), rethrow);
  asio::co_spawn(ioc_, watch(), rethrow);
  ioc_.run();
}

std::vector<TerminalPunches> Simulation::punches() const {
  std::vector<TerminalPunches> out;
  out.reserve(terminals_.size());
  for (const auto& t : terminals_) out.push_back(t->punches());
  return out;
}

void Simulation::stop() {
  if (stopping_) return;
  stopping_ = true;
  drainDeadline_ = Clock::now() + seconds(options_.drain);
  for (auto& t : terminals_) t->wake();
}

void Simulation::onAcknowledged() {
  if (options_.punches > 0 && stats_.punches.acknowledged >= options_.punches) stop();
}

void Simulation::onTerminalDone(bool handshakeFailed) {
  if (handshakeFailed) ++handshakeFailures_;
  if (--running_ == 0) watchTimer_.cancel();
}

asio::awaitable<void> Simulation::watch() {
  const auto end = start_ + seconds(options_.duration);
  auto nextReport = start_ + kProgressEvery;
  while (running_ > 0) {
    // Once stopping, `end` may lie in the past; waiting for it again would expire at once and spin
    // through the whole drain.
    watchTimer_.expires_at(stopping_ ? nextReport : std::min(nextReport, end));
    boost::system::error_code ec;  // cancelled when the last terminal ends
    co_await watchTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    const auto now = Clock::now();
    if (now >= end) stop();
    if (now >= nextReport) {
      if (!options_.quiet) printProgress(now);
      // Stepping from the planned time, not from `now`, keeps reports on whole seconds after the
      // start.
      nextReport += kProgressEvery;
    }
  }
}

void Simulation::printProgress(Clock::time_point now) const {
  const double t = std::chrono::duration<double>(now - start_).count();
  std::fprintf(
      stderr,
      "[%6.1fs] %s requests=%lld errors=%lld punches acked=%lld pending=%lld terminals=%d\n", t,
      stopping_ ? "draining" : "running ", static_cast<long long>(stats_.requests()),
      static_cast<long long>(stats_.errors()), static_cast<long long>(stats_.punches.acknowledged),
      static_cast<long long>(stats_.pending), running_);
}

}  // namespace velto::sim
