#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "base/clock.h"

namespace velto::base {
namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

// Set while a sink replaces standard error (tests); read without the lock on every line.
std::atomic<bool>& sinkSet() {
  static std::atomic<bool> set{false};
  return set;
}

std::function<void(std::string_view)>& logSink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

}  // namespace

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void logLine(std::string_view text) {
  std::string line;
  line.reserve(20 + text.size() + 1);
  appendLogHeader(line);
  line.append(text);
  if (text.empty() || text.back() != '\n') line.push_back('\n');
  if (!sinkSet().load(std::memory_order_acquire)) {
    // One write() per line keeps lines whole without a lock: the kernel serialises writes
    // to a file's shared offset, and a pipe or terminal takes a short line in one piece.
    // Only the rare short write finishes under the lock.
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 || static_cast<size_t>(n) == line.size()) return;  // a failed write is ignored
    std::lock_guard<std::mutex> lock(logMutex());
    writeAll(STDERR_FILENO, std::string_view(line).substr(static_cast<size_t>(n)));
    return;
  }
  std::lock_guard<std::mutex> lock(logMutex());
  if (logSink()) {
    logSink()(line);
  } else {
    writeAll(STDERR_FILENO, line);
  }
}

void logPlain(std::string_view format, std::initializer_list<FormatArg> args) {
  logLine(args.size() == 0 ? std::string(format) : formatText(format, args));
}

void logf(std::string_view sn, std::string_view message, std::initializer_list<FormatArg> args) {
  std::string text;
  text.reserve(sn.size() + message.size() + 32);
  if (!sn.empty()) {
    text.push_back('[');
    text.append(sn);
    text.append("] ");
  }
  if (args.size() == 0) {
    text.append(message);
  } else {
    appendFormatted(text, message, args);
  }
  text.push_back('\n');
  logLine(text);
}

void setLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(logMutex());
  sinkSet().store(static_cast<bool>(sink), std::memory_order_release);
  logSink() = std::move(sink);
}

}  // namespace velto::base
