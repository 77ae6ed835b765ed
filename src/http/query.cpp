// Query-string parsing: the one reading of request parameters that every handler uses.
#include "http/query.h"

namespace velto::http {
namespace {

// Gives -1 for anything but a hex digit, so that unescapeQueryComponent can refuse an escape by
// its sign. 'b' gives 'b' - 'a' + 10 = 11.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The view points into pairs_, so a later add() may leave it dangling. A key with an empty value
// reads the same as a missing one here; has() tells them apart.
std::string_view QueryValues::get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return {};
}

std::vector<std::string_view> QueryValues::all(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) out.emplace_back(v);
  }
  return out;
}

bool QueryValues::has(std::string_view key) const {
  for (const auto& pair : pairs_) {
    if (pair.first == key) return true;
  }
  return false;
}

void QueryValues::add(std::string key, std::string value) {
  pairs_.emplace_back(std::move(key), std::move(value));
}

// On false, `out` holds what was decoded before the bad escape, so callers must not use it.
bool unescapeQueryComponent(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it.
      if (i + 2 >= in.size()) return false;
      const int hi = hexValue(in[i + 1]);
      const int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // The decoded byte is appended without another look: "%2B" gives 2 * 16 + 11 = 43, a literal
      // "+", not a space.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

QueryValues parseQuery(std::string_view rawQuery) {
  QueryValues values;
  std::string key;
  std::string value;
  while (!rawQuery.empty()) {
    const size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    // The npos case needs its own branch: npos + 1 wraps to 0, and the last pair would be read
    // again forever.
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    // Tested before decoding, so an escaped "%3B" still passes as part of a key or value.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    // Without "=", eq is npos and the whole pair is the key, with an empty value. "a=b=c" gives
    // key "a" and value "b=c".
    const std::string_view rawKey = pair.substr(0, eq);
    const std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!unescapeQueryComponent(rawKey, key) || !unescapeQueryComponent(rawValue, value)) continue;
    values.add(key, value);
  }
  return values;
}

}  // namespace velto::http
