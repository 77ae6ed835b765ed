// Query-string parsing, against the reference decoder of query_reference.h: the same keys,
// each with the same values in order, no key the reference does not have, and one component
// on its own decoded the same way.
//
// Input: the raw query, as it follows the "?".
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "http/query.h"
#include "query_reference.h"

namespace {

using velto::fuzz::decodeComponent;
using velto::fuzz::show;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw = velto::fuzz::asText(data, size);
  const velto::http::QueryValues parsed = velto::http::parseQuery(raw);
  const velto::fuzz::QueryReference expected = velto::fuzz::referenceQuery(raw);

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
    if (auto decoded = decodeComponent(raw.substr(start, end - start))) candidates.push_back(*decoded);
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
  const auto want = decodeComponent(raw);
  FUZZ_CHECK(ok == want.has_value() && (!ok || out == *want),
             show(raw) + " decoded to " + (ok ? show(out) : "a failure"));
  return 0;
}
