// Text helpers shared by the handlers.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::base {

// The elements of `s` for which `f` is true, in order.
std::vector<std::string> FilterStrings(const std::vector<std::string>& s,
                                       const std::function<bool(const std::string&)>& f);

// True when `s` has at least one character (blanks and a lone carriage return count).
bool IsNotEmptyString(const std::string& s);

// Cuts `s` at every `sep`; empty pieces count, so "" gives one empty piece.
std::vector<std::string_view> splitAll(std::string_view s, char sep);

// Removes white space at both ends: ASCII tab, line feed, vertical tab, form feed, carriage
// return and space, and the other Unicode white-space characters (UTF-8 encoded).
std::string_view trimSpace(std::string_view s);

}  // namespace velto::base
