/*
 * Expands %s, %d and %% in one pass over the format, taking arguments in order. The stored type of
 * an argument, not the verb letter, decides how it is written, so a number given to %s still comes
 * out in decimal.
 */
#include "base/format.h"

#include <charconv>

namespace velto::base {

void appendInt(std::string& out, int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void appendFormatted(std::string& out, std::string_view format,
                     std::initializer_list<FormatArg> args) {
  auto next = args.begin();
  size_t i = 0;
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos || pct + 1 >= format.size()) {
      out.append(format.substr(i));
      return;
    }
    out.append(format.substr(i, pct - i));
    char verb = format[pct + 1];
    if (verb == '%') {
      out.push_back('%');
    } else if ((verb == 's' || verb == 'd') && next != args.end()) {
      const auto& value = next->value();
      ++next;
      if (const auto* s = std::get_if<std::string_view>(&value)) {
        out.append(*s);
      } else {
        appendInt(out, std::get<int64_t>(value));
      }
    } else {
      // An unknown verb, or one left without an argument, is copied as it stands and uses up no
      // argument.
      out.append(format.substr(pct, 2));
    }
    i = pct + 2;
  }
}

std::string formatText(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  appendFormatted(out, format, args);
  return out;
}

}  // namespace velto::base
