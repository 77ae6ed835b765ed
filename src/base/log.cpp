#include "base/log.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "base/clock.h"

namespace velto::base {
namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& logSink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;  // a failed log write is ignored
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void logLine(std::string_view text) {
  std::string line;
  line.reserve(20 + text.size() + 1);
  appendLogHeader(line);  // read before the lock: nearby lines may swap their times
  line.append(text);
  if (text.empty() || text.back() != '\n') line.push_back('\n');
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
  logSink() = std::move(sink);
}

}  // namespace velto::base
