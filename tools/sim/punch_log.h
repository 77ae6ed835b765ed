// The punches each simulated terminal made, as the run and the verification share them, and
// the file that --save writes and --verify-only reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velto::sim {

struct Punch {
  int employee = 0;
  int64_t unix = 0;
  bool sent = false;   // in at least one upload
  bool acked = false;  // an upload holding it was answered "OK:<lines>"
};

struct TerminalPunches {
  std::string serial;
  std::vector<Punch> punches;
};

// One tab-separated line per punch: serial, employee, unix time and its state ("acked",
// "sent" or "unsent"), after a "#" header line. False when the file cannot be written.
bool savePunches(const std::string& path, const std::vector<TerminalPunches>& terminals);

// Reads a file written by savePunches; terminals keep the order of their first line. Gives
// nothing, with `error` set, when the file cannot be read or a line is malformed.
std::optional<std::vector<TerminalPunches>> loadPunches(const std::string& path,
                                                        std::string& error);

}  // namespace velto::sim
