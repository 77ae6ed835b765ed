// The request head parser. Properties: it takes no byte beyond what it was offered; the
// head it accepts is never longer than a head within the limit can become once normalised;
// the result does not depend on how the bytes were split into reads (one refusal may show as waiting for more in the
// other, but never as acceptance); and an accepted head, written out again from its
// parts, parses to the same parts. The target split that every request then goes through
// must give views into the target.
//
// Input: one mode byte, then the bytes of the connection. The low bits of the mode choose the
// read size. Modes 0xfe and 0xff instead grow the head with a filler field to within 128
// bytes of the header limit, to probe the limit itself: the next byte minus 128 is how far
// beyond the limit the input then ends. Such a head costs a thousand ordinary ones, so only
// a rare mode asks for it.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "feed.h"
#include "http/dispatch.h"
#include "http/request_parser.h"

namespace {

using velto::fuzz::feed;
using velto::fuzz::FeedResult;
using velto::fuzz::show;
using velto::http::kHeaderLimit;
using velto::http::kNormalizedHeaderLimit;
using velto::http::RequestParser;

struct Head {
  FeedResult result;
  std::string method, target;
  unsigned version = 0;
  std::vector<std::pair<std::string, std::string>> fields;

  bool sameParts(const Head& o) const {
    return method == o.method && target == o.target && version == o.version && fields == o.fields;
  }
};

Head parseHead(std::string_view bytes, size_t step) {
  RequestParser parser;
  Head h;
  h.result = feed(parser, bytes, step, /*headerOnly=*/true);
  if (h.result.complete) {
    h.method = parser.method();
    h.target = parser.target();
    h.version = parser.version();
    h.fields = parser.fields();
  }
  return h;
}

std::string describe(const Head& h) {
  std::string out = "complete=" + std::to_string(h.result.complete) +
                    " error=" + h.result.error.message() +
                    " consumed=" + std::to_string(h.result.consumed) + " method=" + show(h.method) +
                    " target=" + show(h.target) + " version=" + std::to_string(h.version);
  for (const auto& [name, value] : h.fields) out += "\n  " + show(name) + ": " + show(value);
  return out;
}

std::string serialize(const Head& h) {
  std::string out = h.method + " " + h.target + " HTTP/" + std::to_string(h.version / 10) + "." +
                    std::to_string(h.version % 10) + "\r\n";
  for (const auto& [name, value] : h.fields) out += name + ": " + value + "\r\n";
  return out + "\r\n";
}

// Inserts a filler field after the request line so that the input is `limit + delta` long.
std::string padToLimit(std::string_view input, int delta) {
  const size_t lineEnd = input.find('\n');
  if (lineEnd == std::string_view::npos) return {};
  const std::string_view prefix = "X-Fill: ";
  const size_t wanted = static_cast<size_t>(static_cast<int64_t>(kHeaderLimit) + delta);
  const size_t fixed = input.size() + prefix.size() + 2;
  if (fixed >= wanted) return {};
  std::string out(input.substr(0, lineEnd + 1));
  out.append(prefix).append(wanted - fixed, 'a').append("\r\n");
  out.append(input.substr(lineEnd + 1));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::string_view input = velto::fuzz::asText(data + 1, size - 1);
  std::string padded;
  if ((mode & 0xfe) == 0xfe) {
    if (input.empty()) return 0;
    padded = padToLimit(input.substr(1), static_cast<int>(input[0] & 0xff) - 128);
    if (padded.empty()) return 0;
    input = padded;
  }
  // Reads of a few bytes, but at most 16 of them per head, so that a run stays quick.
  const size_t step = std::max<size_t>(1 + (mode & 0x3f), input.size() / 16);

  const Head whole = parseHead(input, input.size());
  // A filled head is read whole only: copying it in pieces would make the run slow.
  const Head split = padded.empty() ? parseHead(input, step) : whole;
  FUZZ_CHECK(whole.result.consumed <= input.size(), describe(whole));
  // Both refusing and waiting for more count as not accepted: the first answers 400 at once,
  // the second once the peer gives up.
  FUZZ_CHECK(whole.result.complete == split.result.complete && whole.sameParts(split),
             "whole:\n" + describe(whole) + "\nin reads of " + std::to_string(step) + ":\n" +
                 describe(split));
  if (!whole.result.complete) return 0;
  FUZZ_CHECK(whole.result.consumed == split.result.consumed,
             describe(whole) + "\n" + describe(split));
  // The session admits heads of kHeaderLimit bytes as sent (session_head_fuzzer); normalised,
  // they reach the parser at most twice as long.
  FUZZ_CHECK(whole.result.consumed <= kNormalizedHeaderLimit,
             "a head of " + std::to_string(whole.result.consumed) + " bytes was accepted");
  if (!padded.empty()) return 0;  // the filler makes the rest needlessly slow

  const std::string again = serialize(whole);
  const Head reparsed = parseHead(again, again.size());
  FUZZ_CHECK(reparsed.result.complete && whole.sameParts(reparsed),
             "parsed:\n" + describe(whole) + "\nwritten out: " + show(again) + "\nparsed again:\n" +
                 describe(reparsed));

  if (const auto target = velto::http::splitTarget(whole.target)) {
    const auto inside = [&](std::string_view part) {
      return part.empty() ||
             (part.data() >= whole.target.data() &&
              part.data() + part.size() <= whole.target.data() + whole.target.size());
    };
    FUZZ_CHECK(inside(target->path) && inside(target->query), show(whole.target));
  }
  return 0;
}
