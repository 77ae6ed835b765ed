// Command line of velto-sim: the run, the verification and the connection-holding modes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace velto::sim {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8081;
  int terminals = 10;
  std::string prefix = "SIM-";
  double pollInterval = 2.0;  // seconds between polls of one terminal
  double pushRate = 6.0;      // new punches per terminal per minute
  int backlog = 3;            // punches each terminal holds before it first contacts the server
  double duration = 30.0;     // seconds of generating punches
  int64_t punches = 0;        // stop once this many are acknowledged; 0: no limit
  double drain = 15.0;        // seconds after the stop to deliver punches still pending
  double timeout = 10.0;      // seconds allowed for one request, connect included
  uint32_t seed = 0;          // 0: from the clock
  bool verify = false;
  bool verifyOnly = false;
  std::string saveFile;
  std::string loadFile;  // the file read by --verify-only
  bool quiet = false;    // no progress lines
  // Local addresses to connect from, taken in turn by the terminals (or held connections);
  // empty: the system chooses.
  std::vector<boost::asio::ip::address> sources;

  // Hold mode: open connections, send one request on each and keep them open.
  int hold = 0;
  std::string holdPath = "/iclock/getrequest?SN=HOLD";
  double holdSeconds = 10.0;
  int holdParallel = 16;  // connections being opened at one time
};

// Parses argv. Gives nothing after printing the help (`exitCode` 0) or an error message to
// standard error (`exitCode` 2).
// The source address of terminal or held connection `index` (from 0), or none.
std::optional<boost::asio::ip::address> sourceFor(const Options& o, size_t index);

std::optional<Options> parseOptions(int argc, char** argv, int& exitCode);

}  // namespace velto::sim
