// One simulation run: the terminals, the clock that ends the run, the progress lines and the
// shared counters. Everything runs on one io_context driven by the calling thread, so the
// terminals share the counters without locks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "options.h"
#include "punch_log.h"
#include "stats.h"

namespace velto::sim {

class Terminal;

class Simulation {
 public:
  using Clock = std::chrono::steady_clock;

  Simulation(boost::asio::io_context& ioc, const Options& options,
             boost::asio::ip::tcp::endpoint server);
  ~Simulation();
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;

  // Plays every terminal until the run ends (--duration or --punches) and the pending punches
  // are delivered or the drain time is over. Blocks on the io_context.
  void run();

  // The punches of every terminal, in terminal order.
  std::vector<TerminalPunches> punches() const;
  // Terminals whose handshake failed and never succeeded (not those stopped before trying).
  int handshakeFailures() const { return handshakeFailures_; }

  // For the terminals.
  const Options& options() const { return options_; }
  boost::asio::ip::tcp::endpoint server() const { return server_; }
  boost::asio::any_io_executor ioExecutor() { return ioc_.get_executor(); }
  Stats& stats() { return stats_; }
  const Stats& stats() const { return stats_; }
  bool stopping() const { return stopping_; }
  Clock::time_point drainDeadline() const { return drainDeadline_; }
  void onAcknowledged();
  void onTerminalDone(bool handshakeFailed);

 private:
  void stop();
  boost::asio::awaitable<void> watch();  // ends the run on time, prints progress
  void printProgress(Clock::time_point now) const;

  boost::asio::io_context& ioc_;
  Options options_;
  boost::asio::ip::tcp::endpoint server_;
  Stats stats_;
  std::vector<std::unique_ptr<Terminal>> terminals_;
  boost::asio::steady_timer watchTimer_;
  Clock::time_point start_;
  Clock::time_point drainDeadline_ = Clock::time_point::max();
  bool stopping_ = false;
  int running_ = 0;
  int handshakeFailures_ = 0;
};

}  // namespace velto::sim
