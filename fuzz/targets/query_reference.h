// A reference decoder of query strings, written from the rules every handler relies on rather
// than taken from the code under test: pairs cut at "&", key and value at the first "=", "+"
// and %XX decoded in both; empty pairs skipped; pairs holding ";" or a malformed escape
// dropped; keys compared exactly, each keeping all its values in order.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::fuzz {

inline int hexDigit(char c) {
  static const std::string kDigits = "0123456789abcdef";
  const size_t at = kDigits.find(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

// One key or value decoded; nothing for a malformed escape.
inline std::optional<std::string> decodeComponent(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] != '%') {
      out += in[i];
    } else if (i + 2 < in.size() && hexDigit(in[i + 1]) >= 0 && hexDigit(in[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(in[i + 1]) * 16 + hexDigit(in[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Every key with its values in order; `keys` in order of first appearance.
struct QueryReference {
  std::vector<std::string> keys;
  std::map<std::string, std::vector<std::string>> values;

  // The first value of `key`, empty when it has none.
  std::string first(const std::string& key) const {
    const auto it = values.find(key);
    return it == values.end() ? std::string() : it->second.front();
  }
};

inline QueryReference referenceQuery(std::string_view raw) {
  QueryReference r;
  std::string_view rest = raw;
  bool last = false;
  while (!last) {
    const size_t amp = rest.find('&');
    last = amp == std::string_view::npos;
    const std::string_view pair = last ? rest : rest.substr(0, amp);
    if (!last) rest.remove_prefix(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    const auto key = decodeComponent(pair.substr(0, eq));
    const auto value = decodeComponent(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!key || !value) continue;
    if (!r.values.count(*key)) r.keys.push_back(*key);
    r.values[*key].push_back(*value);
  }
  return r;
}

}  // namespace velto::fuzz
