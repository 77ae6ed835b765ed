// One simulated terminal: handshake, polls, sync-command uploads and real-time pushes over
// one keep-alive connection, as a coroutine on the simulation's io_context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "http_client.h"
#include "punch_log.h"
#include "simulation.h"

namespace velto::sim {

class Terminal {
 public:
  // `source`: the local address its connection comes from; none lets the system choose.
  Terminal(Simulation& sim, std::string serial, uint32_t seed,
           std::optional<boost::asio::ip::address> source);

  // Plays the terminal until the simulation stops, then delivers its pending punches until
  // the drain deadline. Reports its end to the simulation.
  boost::asio::awaitable<void> run();
  // Ends a wait early, so that the terminal notices that the run is stopping.
  void wake() { timer_.cancel(); }

  const TerminalPunches& punches() const { return data_; }

 private:
  using Clock = Simulation::Clock;

  boost::asio::awaitable<void> sleepUntil(Clock::time_point t);
  boost::asio::awaitable<bool> handshake();
  boost::asio::awaitable<void> poll();
  // Uploads the punches at `which` as one ATTLOG body; true when acknowledged.
  boost::asio::awaitable<bool> upload(const std::vector<size_t>& which, Route route);
  // Uploads every pending punch; on failure schedules the next attempt with back-off.
  boost::asio::awaitable<bool> deliverPending();
  // Adds a punch at `unix` for a random employee not yet punched at that second.
  void makePunch(int64_t unix);
  Clock::duration nextPushGap();

  Simulation& sim_;
  Stats& stats_;
  TerminalPunches data_;
  std::string query_;  // "SN=<serial>", encoded
  HttpConnection conn_;
  boost::asio::steady_timer timer_;
  std::mt19937 rng_;
  std::vector<size_t> pending_;        // indices of punches not acknowledged yet
  std::unordered_set<uint64_t> used_;  // (unix time, employee) pairs already punched
  Clock::time_point retryAt_ = Clock::time_point::max();
  Clock::duration backoff_;
};

}  // namespace velto::sim
