// Fills format texts that use the directives %s (a text, inserted unchanged) and
// %d (a signed decimal integer). "%%" writes one percent sign; any other "%" is copied.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace velto::base {

class FormatArg {
 public:
  FormatArg(std::string_view s) : value_(s) {}
  FormatArg(const std::string& s) : value_(std::string_view(s)) {}
  FormatArg(const char* s) : value_(std::string_view(s)) {}
  FormatArg(int v) : value_(static_cast<int64_t>(v)) {}
  FormatArg(long v) : value_(static_cast<int64_t>(v)) {}
  FormatArg(long long v) : value_(static_cast<int64_t>(v)) {}
  FormatArg(unsigned v) : value_(static_cast<int64_t>(v)) {}
  FormatArg(unsigned long v) : value_(static_cast<int64_t>(v)) {}

  const std::variant<std::string_view, int64_t>& value() const { return value_; }

 private:
  std::variant<std::string_view, int64_t> value_;
};

// Appends the filled text to `out`. Values beyond the directives are ignored; a directive
// without a value is written as is.
void appendFormatted(std::string& out, std::string_view format,
                     std::initializer_list<FormatArg> args);

std::string formatText(std::string_view format, std::initializer_list<FormatArg> args);

// Appends a signed integer in decimal.
void appendInt(std::string& out, int64_t v);

}  // namespace velto::base
