// Console messages of the store, and the sink that tests put in place of standard output.
#include "store/sqlite/console.h"

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <mutex>

#include "base/clock.h"
#include "base/log.h"

namespace velto::store {
namespace {

std::mutex& consoleMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(std::string_view)>& consoleSink() {
  static std::function<void(std::string_view)> sink;  // guarded by consoleMutex()
  return sink;
}

// "\r\n", the local date and time, the text, and a line feed unless it ends in one.
void emit(std::string& message) {
  if (message.empty() || message.back() != '\n') message.push_back('\n');
  std::lock_guard<std::mutex> lock(consoleMutex());
  if (consoleSink()) {
    consoleSink()(message);
  } else {
    base::writeAll(STDOUT_FILENO, message);
  }
}

std::string startMessage() {
  std::string message = "\r\n";
  base::appendLogHeader(message);
  return message;
}

void appendMs(std::string& out, double ms) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.3f", ms);
  if (n > 0 && static_cast<size_t>(n) < sizeof buf) out.append(buf, static_cast<size_t>(n));
}

// The source tree's root as the compiler saw it ("/work/velto/" when it was given absolute
// paths), found from this file's own path.
std::string_view sourceRoot() {
  static const std::string_view root = [] {
    constexpr std::string_view kSelf = "src/store/sqlite/console.cpp";
    std::string_view self = std::source_location::current().file_name();
    return self.ends_with(kSelf) ? self.substr(0, self.size() - kSelf.size()) : std::string_view();
  }();
  return root;
}

}  // namespace

std::string sourcePosition(const std::source_location& where) {
  std::string_view file = where.file_name();
  if (file.starts_with(sourceRoot())) file.remove_prefix(sourceRoot().size());
  std::string out(file);
  out.push_back(':');
  out.append(std::to_string(where.line()));
  return out;
}

// The escape sequences and texts of the three formats are fixed, do not change.

void printOpenFailure(const std::source_location& where, std::string_view error) {
  std::string message = startMessage();
  message.append("\33[35m").append(sourcePosition(where)).append("\n\33[0m\33[31m[error] \33[0m");
  message.append("failed to initialize database, got error ").append(error);
  emit(message);
}

void printFailedStatement(const std::source_location& where, std::string_view error,
                          double elapsedMs, std::string_view rows, std::string_view statement) {
  std::string message = startMessage();
  message.append("\33[31;1m").append(sourcePosition(where)).append(" \33[35;1m").append(error);
  message.append("\n\33[0m\33[33m[");
  appendMs(message, elapsedMs);
  message.append("ms] \33[34;1m[rows:").append(rows).append("]\33[0m ").append(statement);
  emit(message);
}

void printSlowStatement(const std::source_location& where, double elapsedMs, std::string_view rows,
                        std::string_view statement) {
  std::string message = startMessage();
  message.append("\33[32m").append(sourcePosition(where)).append(" \33[33mSLOW SQL >= 200ms");
  message.append("\n\33[0m\33[31;1m[");
  appendMs(message, elapsedMs);
  message.append("ms] \33[33m[rows:").append(rows).append("]\33[35m ").append(statement);
  message.append("\33[0m");
  emit(message);
}

void setConsoleSink(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(consoleMutex());
  consoleSink() = std::move(sink);
}

}  // namespace velto::store
