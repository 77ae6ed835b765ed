// The service's log: every line goes to standard error as "YYYY/MM/DD hh:mm:ss " (local
// time), the text, and a line feed unless the text already ends with one. One lock keeps
// lines whole: each is written with a single write.
#pragma once

#include <functional>
#include <initializer_list>
#include <string_view>

#include "base/format.h"

namespace velto::base {

// Writes all of `data` to `fd`, again after a short write; gives up silently on a failure
// (the console and the log never fail towards their callers).
void writeAll(int fd, std::string_view data);

// Writes one log line holding `text`. Never fails towards the caller.
void logLine(std::string_view text);

// A plain log line: `format` filled with `args`, no prefix.
void logPlain(std::string_view format, std::initializer_list<FormatArg> args = {});

// `message` filled with `args`, preceded by "[sn] " when `sn` is not empty (a "%" in `sn`
// is an ordinary character), followed by a line feed.
void logf(std::string_view sn, std::string_view message,
          std::initializer_list<FormatArg> args = {});

// Sends whole lines (header included) somewhere else than standard error; an empty
// function restores standard error. For tests and benchmarks.
void setLogSink(std::function<void(std::string_view)> sink);

}  // namespace velto::base
