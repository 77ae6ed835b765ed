/*
 * Filters, splits and trims text, recognising white space directly in the UTF-8 bytes. Trimming
 * walks inward from both ends with two helpers, the backward one built on the forward one.
 * Splitting and trimming return views into the caller's text, which must outlive them; filtering
 * returns copies.
 */
#include "base/strings.h"

namespace velto::base {
namespace {

// Length of the white-space character that starts at `p` (0 when there is none).
size_t spaceAt(std::string_view s, size_t p) {
  // Needs p < s.size(), as this byte is read unchecked.
  const auto c = static_cast<unsigned char>(s[p]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  const auto at = [&](size_t i) { return static_cast<unsigned char>(s[p + i]); };
  const size_t left = s.size() - p;
  if (c == 0xC2 && left >= 2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  // From here on at(1) and at(2) are read, so a sequence cut off by the end counts as no white
  // space.
  if (left < 3) return 0;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends just before `end` (0 when none).
size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    // The length must match exactly: in " x" the space starts two bytes before the end but is one
    // byte long, so the x stays.
    if (spaceAt(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::vector<std::string> FilterStrings(const std::vector<std::string>& s,
                                       const std::function<bool(const std::string&)>& f) {
  std::vector<std::string> ret;
  for (const auto& v : s) {
    if (f(v)) ret.push_back(v);
  }
  return ret;
}

bool IsNotEmptyString(const std::string& s) { return !s.empty(); }

std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // The rest is a piece even when empty: "a," cut at ',' gives "a" and "".
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const size_t n = spaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    const size_t n = spaceBefore(s, end);
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

}  // namespace velto::base
