// Checks the server's store against the punches the terminals made: every acknowledged
// punch must be stored exactly once, found through the records download of its terminal.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_client.h"
#include "punch_log.h"
#include "stats.h"

namespace velto::sim {

struct StoredPunch {
  std::string serial;
  std::string employee;
  int64_t unix = 0;
};

// Reads a records download body: a JSON array of flat objects, then an optional line feed.
// Gives nothing for anything else, "null" (the store failed) included.
std::optional<std::vector<StoredPunch>> parseRecordsBody(std::string_view body);

struct VerifyResult {
  int64_t terminals = 0;
  int64_t expected = 0;    // acknowledged punches
  int64_t found = 0;       // acknowledged punches stored at least once
  int64_t missing = 0;     // acknowledged punches not stored
  int64_t doubled = 0;     // extra copies of any punch made by the terminals
  int64_t unexpected = 0;  // stored records no terminal made
  int64_t failedQueries = 0;

  bool ok() const { return missing == 0 && doubled == 0 && failedQueries == 0; }
  std::string report() const;
};

// Compares what the server stored for one terminal with what that terminal made.
void compareTerminal(const TerminalPunches& made, const std::vector<StoredPunch>& stored,
                     VerifyResult& result);

// Fetches /records of every terminal in turn over `conn` and compares.
boost::asio::awaitable<VerifyResult> verifyAll(HttpConnection& conn,
                                               const std::vector<TerminalPunches>& terminals,
                                               Stats& stats);

}  // namespace velto::sim
