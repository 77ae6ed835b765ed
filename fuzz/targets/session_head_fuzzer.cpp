// The session's handling of a request head before routing: skipping empty lines, framing
// the head as reads arrive (findHeadEnd, judgeHeadSize), then admitHead (normalizeHead, the
// parser, checkFields, splitTarget, decodePath). Properties, from the limits the README
// promises: the framing does not depend on how the bytes were split into reads; a head is
// refused for its size exactly when it is longer than 1 MiB + 4 KiB as sent (against a plain
// scan for the first empty line), and nothing after the framing refuses it for its size (a
// parser without a limit gives the same); a head's line ends do not change its verdict or its
// parts, so a head with bare line feeds is admitted exactly when the same head with CRLF is; an
// admitted head's path is its target's path decoded.
//
// Input: one mode byte, then the bytes of the connection. The low bits of the mode choose the
// read size. Mode 0xff instead grows three heads of fields ended by bare line feeds, to one
// byte below the limit, to the limit and one beyond (the input's bytes shape the fields, see
// growToLimit), and judges each against the limit as the README states it. Heads of the
// shortest lines grow by a quarter once their line ends are made CRLF. Such heads cost a
// thousand ordinary inputs (those of short lines many more), hence a rare mode; the seeds
// "grown-*" start in it, with long lines.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "http/dispatch.h"
#include "http/head_admission.h"

namespace {

using velto::fuzz::show;
using velto::http::HeadSize;
using velto::http::HeadVerdict;

// The limit on a head as sent, as the README states it: 1 MiB + 4 KiB. Written out rather than
// taken from the code under test, so that a changed constant shows.
constexpr size_t kDocumentedLimit = 1024 * 1024 + 4 * 1024;

struct Framed {
  HeadSize size = HeadSize::kIncomplete;
  size_t skipped = 0;  // empty lines before the request line
  size_t end = std::string_view::npos;
};

// As the session frames a head: reads of `step` bytes, empty lines skipped as they come, the
// scan resumed where the last one stopped.
Framed frame(std::string_view input, size_t step) {
  Framed f;
  std::string buffer;
  size_t scanned = 0;
  size_t at = 0;
  while (true) {
    const size_t empty = velto::http::leadingEmptyLines(buffer);
    if (empty > 0) {
      buffer.erase(0, empty);
      f.skipped += empty;
      scanned = 0;
    }
    const size_t end = velto::http::findHeadEnd(buffer, scanned);
    f.size = velto::http::judgeHeadSize(buffer.size(), end);
    if (f.size != HeadSize::kIncomplete) {
      f.end = end;
      return f;
    }
    if (at >= input.size()) return f;
    scanned = buffer.size();
    buffer.append(input.substr(at, step));
    at += step;
  }
}

// The reference: where the first empty line ends, by the plain definition (a line feed,
// optionally after a carriage return, right after the previous line's line feed).
size_t firstEmptyLineEnd(std::string_view head) {
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] != '\n') continue;
    if (i >= 1 && head[i - 1] == '\n') return i + 1;
    if (i >= 2 && head[i - 1] == '\r' && head[i - 2] == '\n') return i + 1;
  }
  return std::string_view::npos;
}

std::string withCrlf(std::string_view head) {
  std::string out;
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) out.push_back('\r');
    out.push_back(head[i]);
  }
  return out;
}

struct Admitted {
  HeadVerdict verdict;
  std::string method, target, path;
  unsigned version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  bool operator==(const Admitted&) const = default;
};

// `unlimited`: the reference, a parser with no size limit of its own.
Admitted admit(std::string_view head, bool unlimited = false) {
  velto::http::RequestParser parser;
  if (unlimited) parser.header_limit(UINT32_MAX);
  Admitted a;
  a.verdict = velto::http::admitHead(head, parser, a.path);
  if (a.verdict == HeadVerdict::kAccept) {
    a.method = parser.method();
    a.target = parser.target();
    a.version = parser.version();
    a.fields = parser.fields();
  }
  return a;
}

std::string describe(const Admitted& a) {
  std::string out = "verdict=" + std::to_string(static_cast<int>(a.verdict)) +
                    " method=" + show(a.method) + " target=" + show(a.target) +
                    " path=" + show(a.path);
  for (const auto& [name, value] : a.fields) out += "\n  " + show(name) + ": " + show(value);
  return out;
}

// A head of fields ended by bare line feeds, `delta` bytes from the limit as sent. The low six
// bits of `shape`'s first byte set the length of its lines: 0 the shortest, "a:b" and the
// like, whose CRLF form is a quarter longer; n lines of about n * 64 bytes, far fewer of them
// and quicker to parse. The next bytes name the fields.
std::string growToLimit(std::string_view shape, int delta) {
  const size_t longLines = shape.empty() ? 0 : (static_cast<uint8_t>(shape[0]) & 0x3f) * 64u;
  std::string out = "GET /grown HTTP/1.1\nHost: h\n";
  std::string field(shape.substr(std::min<size_t>(shape.size(), 1), 8));
  field.erase(std::remove_if(field.begin(), field.end(),
                             [](char c) { return c == '\r' || c == '\n' || c == ':'; }),
              field.end());
  const std::string value(longLines > field.size() + 3 ? longLines - field.size() - 3 : 1, 'b');
  const std::string line = "a" + field + ":" + value + "\n";
  const size_t wanted = static_cast<size_t>(static_cast<int64_t>(kDocumentedLimit) + delta);
  // The last field, "x:" and a value, takes the rest; then its line end and the empty line.
  while (out.size() + line.size() + 4 <= wanted) out += line;
  out += "x:";
  out.append(wanted - out.size() - 2, 'c');
  return out + "\n\n";
}

// Frames `input` whole and in reads, and checks both against the reference; gives the head
// when it is whole, else nothing.
std::optional<std::string_view> checkFraming(std::string_view input, uint8_t mode) {
  // Reads of a few bytes, but at most 16 of them per head, so that a run stays quick.
  const size_t step = std::max<size_t>(1 + (mode & 0x3f), input.size() / 16);

  const Framed whole = frame(input, input.size());
  const Framed split = frame(input, step);
  // Where a refused head would have ended does not matter; where an admitted one ends does.
  FUZZ_CHECK(whole.size == split.size && whole.skipped == split.skipped &&
                 (whole.size != HeadSize::kWhole || whole.end == split.end),
             "framed whole and in reads of " + std::to_string(step) + " differ");

  const std::string_view rest = input.substr(whole.skipped);
  const size_t end = firstEmptyLineEnd(rest);
  if (end == std::string_view::npos) {
    FUZZ_CHECK(whole.size ==
                   (rest.size() >= kDocumentedLimit ? HeadSize::kTooLarge : HeadSize::kIncomplete),
               "no empty line in " + std::to_string(rest.size()) + " bytes");
    return std::nullopt;
  }
  FUZZ_CHECK(whole.size == (end > kDocumentedLimit ? HeadSize::kTooLarge : HeadSize::kWhole),
             "a head of " + std::to_string(end) + " bytes as sent");
  if (whole.size != HeadSize::kWhole) return std::nullopt;
  FUZZ_CHECK(whole.end == end, std::to_string(whole.end) + " != " + std::to_string(end));
  return rest.substr(0, end);
}

// `lineEnds`: also check that the head with CRLF line ends is taken the same way.
void checkAdmission(std::string_view head, bool lineEnds = true) {
  const Admitted sent = admit(head);
  // The size was decided on the head as sent, and nothing later refuses it for its size.
  const Admitted reference = admit(head, /*unlimited=*/true);
  FUZZ_CHECK(sent == reference,
             "admitted:\n" + describe(sent) + "\nwithout a size limit:\n" + describe(reference));
  if (lineEnds) {
    const Admitted crlf = admit(withCrlf(head), /*unlimited=*/true);
    FUZZ_CHECK(sent == crlf, "as sent:\n" + describe(sent) + "\nwith CRLF:\n" + describe(crlf));
  }
  if (sent.verdict != HeadVerdict::kAccept) return;
  const auto target = velto::http::splitTarget(sent.target);
  FUZZ_CHECK(target.has_value(), show(sent.target));
  std::string decoded;
  for (size_t i = 0; i < target->path.size(); ++i) {
    const auto hex = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    if (target->path[i] == '%') {
      decoded.push_back(
          static_cast<char>(hex(target->path[i + 1]) * 16 + hex(target->path[i + 2])));
      i += 2;
    } else {
      decoded.push_back(target->path[i]);
    }
  }
  FUZZ_CHECK(decoded == sent.path, show(target->path) + " gave " + show(sent.path));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const std::string_view input = velto::fuzz::asText(data + 1, size - 1);
  if (mode == 0xff) {
    // Heads at the limit: one byte short of it and at it are served, one beyond is refused.
    // Line ends matter to heads of the shortest lines only (a quarter longer with CRLF).
    const bool shortLines = input.empty() || (static_cast<uint8_t>(input[0]) & 0x3f) == 0;
    for (int delta : {-1, 0, 1}) {
      const std::string grown = growToLimit(input, delta);
      const std::optional<std::string_view> head = checkFraming(grown, 0);
      FUZZ_CHECK(head.has_value() == (delta <= 0),
                 "a head of the limit " + std::to_string(delta) + " bytes was " +
                     (head ? "taken" : "refused"));
      if (head) checkAdmission(*head, shortLines);
    }
    return 0;
  }
  if (const std::optional<std::string_view> head = checkFraming(input, mode)) {
    checkAdmission(*head);
  }
  return 0;
}
