// The store's console messages on standard output: the open failure, the failed statement
// and the slow statement. Each message goes out in one write, whole, under one lock.
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace velto::store {

// Operations taking longer than this many milliseconds are reported as slow.
inline constexpr double kSlowThresholdMs = 200.0;

// Slow means strictly longer than the threshold.
inline bool isSlow(double elapsedMs) { return elapsedMs > kSlowThresholdMs; }

// "path:line" of a place in the store's code, the path relative to the source tree.
std::string sourcePosition(const std::source_location& where);

// `rows` is the row count as written ("3", or "-" where there is none).
void printOpenFailure(const std::source_location& where, std::string_view error);
void printFailedStatement(const std::source_location& where, std::string_view error,
                          double elapsedMs, std::string_view rows, std::string_view statement);
void printSlowStatement(const std::source_location& where, double elapsedMs, std::string_view rows,
                        std::string_view statement);

// Sends the store's console messages somewhere else than standard output; an empty
// function restores standard output. For tests.
void setConsoleSink(std::function<void(std::string_view)> sink);

}  // namespace velto::store
