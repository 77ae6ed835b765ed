#include "support/log_capture.h"

#include "base/log.h"
#include "store/sqlite/console.h"

namespace velto::testing {

LogCapture::LogCapture() {
  base::setLogSink([this](std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(stripLogHeader(line));
  });
  store::setConsoleSink([this](std::string_view message) {
    std::lock_guard<std::mutex> lock(mutex_);
    console_.emplace_back(message);
  });
}

LogCapture::~LogCapture() {
  // The callbacks hold `this`, so the sinks are reset before the members they write to are
  // destroyed.
  base::setLogSink(nullptr);
  store::setConsoleSink(nullptr);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::string LogCapture::text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string all;
  for (const auto& line : lines_) all += line;
  return all;
}

std::vector<std::string> LogCapture::consoleMessages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return console_;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
  console_.clear();
}

std::string_view stripLogHeader(std::string_view line) {
  // "2022/10/26 15:03:05 " is 20 bytes: digits with '/', ' ' and ':' at fixed places.
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return line;
  // Checks the shape and not the values: "9999/99/99 99:99:99 " counts as a header too. The result
  // is a view into the argument, valid as long as that text is.
  for (size_t i = 0; i < kShape.size(); ++i) {
    const char c = line[i];
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return line;
  }
  return line.substr(kShape.size());
}

}  // namespace velto::testing
