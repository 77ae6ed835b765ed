// Query-string parsing, against a reference decoder written here from the rules every
// handler relies on: pairs cut at "&", key and value at the first "=", "+" and %XX decoded
// in both; empty pairs skipped; pairs holding ";" or a malformed escape dropped; keys
// compared exactly, each keeping all its values in order.
//
// Input: the raw query, as it follows the "?".
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "http/query.h"

namespace {

using velto::fuzz::show;

int hexDigit(char c) {
  static const std::string kDigits = "0123456789abcdef";
  const size_t at = kDigits.find(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

std::optional<std::string> decode(std::string_view in) {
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
struct Reference {
  std::vector<std::string> keys;
  std::map<std::string, std::vector<std::string>> values;
};

Reference reference(std::string_view raw) {
  Reference r;
  std::string_view rest = raw;
  bool last = false;
  while (!last) {
    const size_t amp = rest.find('&');
    last = amp == std::string_view::npos;
    const std::string_view pair = last ? rest : rest.substr(0, amp);
    if (!last) rest.remove_prefix(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    const auto key = decode(pair.substr(0, eq));
    const auto value = decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!key || !value) continue;
    if (!r.values.count(*key)) r.keys.push_back(*key);
    r.values[*key].push_back(*value);
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw = velto::fuzz::asText(data, size);
  const velto::http::QueryValues parsed = velto::http::parseQuery(raw);
  const Reference expected = reference(raw);

  for (const std::string& key : expected.keys) {
    const std::vector<std::string>& want = expected.values.at(key);
    const std::vector<std::string_view> got = parsed.all(key);
    std::string detail = "query " + show(raw) + " key " + show(key) + ": expected";
    for (const auto& v : want) detail += " " + show(v);
    detail += ", got";
    for (const auto& v : got) detail += " " + show(v);
    FUZZ_CHECK(got.size() == want.size() && std::equal(got.begin(), got.end(), want.begin()),
               detail);
    FUZZ_CHECK(parsed.has(key) && parsed.get(key) == want.front(), detail);
  }
  // No key that the reference does not have: try every text a key could have come from.
  std::vector<std::string> candidates = {"", "SN", "sn", "table", "from", "to", "pushver"};
  for (size_t start = 0; start <= raw.size();) {
    const size_t end = std::min(raw.find_first_of("&=", start), raw.size());
    candidates.emplace_back(raw.substr(start, end - start));
    if (auto decoded = decode(raw.substr(start, end - start))) candidates.push_back(*decoded);
    start = end + 1;
  }
  for (const std::string& key : candidates) {
    if (expected.values.count(key)) continue;
    FUZZ_CHECK(!parsed.has(key) && parsed.get(key).empty() && parsed.all(key).empty(),
               "query " + show(raw) + " gave the key " + show(key));
  }

  // One component on its own decodes the same way.
  std::string out;
  const bool ok = velto::http::unescapeQueryComponent(raw, out);
  const auto want = decode(raw);
  FUZZ_CHECK(ok == want.has_value() && (!ok || out == *want),
             show(raw) + " decoded to " + (ok ? show(out) : "a failure"));
  return 0;
}
