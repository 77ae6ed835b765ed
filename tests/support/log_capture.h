// Collects the service's log lines (and, separately, the store's console messages) while it
// is alive, instead of letting them reach standard error and standard output.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velto::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The log lines so far with their date headers removed, each still ending in "\n".
  std::vector<std::string> lines() const;
  // Everything logged so far, headers removed, as one text.
  std::string text() const;
  // The store's console messages so far, verbatim.
  std::vector<std::string> consoleMessages() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::string> console_;
};

// Drops the "YYYY/MM/DD hh:mm:ss " header of a log line; lines without one stay unchanged.
std::string_view stripLogHeader(std::string_view line);

}  // namespace velto::testing
