// The request body decoder: chunked transfer coding and Content-Length framing behind a
// fixed upload head. Properties: whatever the parser accepts, a plain reference decoder
// written here accepts too, with the same body; the parser stops exactly at the end of the
// message (what follows belongs to the next request on the connection); the result does not
// depend on how the bytes were split into reads; and a head carrying both framings is read
// as chunked or refused, never by its Content-Length.
//
// Input: one mode byte (bits 0-5: read size; bit 6: Content-Length framing; bit 7: both
// framings), two bytes of Content-Length, then the body bytes.
#include <optional>
#include <string>

#include "feed.h"

namespace {

using velto::fuzz::feed;
using velto::fuzz::FeedResult;
using velto::fuzz::show;
using velto::http::RequestParser;

struct Decoded {
  std::string body;
  size_t end = 0;  // bytes of the input that the message takes
};

// The end of the line that starts at `pos` (after its line feed), or npos. A line ends in
// CRLF; a bare LF is let through here, so the reference is never stricter than the parser.
size_t lineEnd(std::string_view in, size_t pos) {
  const size_t lf = in.find('\n', pos);
  return lf == std::string_view::npos ? lf : lf + 1;
}

// chunk = hex-size [anything but a line end] CRLF data CRLF; last chunk of size 0; then
// trailer lines up to an empty line.
std::optional<Decoded> dechunk(std::string_view in) {
  Decoded d;
  size_t pos = 0;
  while (true) {
    uint64_t size = 0;
    size_t digits = 0;
    for (; pos < in.size(); ++pos, ++digits) {
      const char c = in[pos];
      int v;
      if (c >= '0' && c <= '9')
        v = c - '0';
      else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
      else
        break;
      if (size >> 60) return std::nullopt;  // beyond 64 bits
      size = size * 16 + static_cast<uint64_t>(v);
    }
    if (digits == 0) return std::nullopt;
    pos = lineEnd(in, pos);
    if (pos == std::string_view::npos) return std::nullopt;
    if (size == 0) break;
    if (size > in.size() - pos) return std::nullopt;
    d.body.append(in.substr(pos, size));
    pos += size;
    if (in.substr(pos, 2) == "\r\n")
      pos += 2;
    else if (in.substr(pos, 1) == "\n")
      pos += 1;
    else
      return std::nullopt;
  }
  while (true) {  // trailer section
    const size_t next = lineEnd(in, pos);
    if (next == std::string_view::npos) return std::nullopt;
    const std::string_view line = in.substr(pos, next - pos);
    pos = next;
    if (line == "\r\n" || line == "\n") break;
  }
  d.end = pos;
  return d;
}

struct Parsed {
  FeedResult result;
  std::string body;
  uint64_t received = 0;
};

Parsed parse(std::string_view message, size_t step) {
  RequestParser parser;
  Parsed p;
  p.result = feed(parser, message, step, /*headerOnly=*/false);
  p.body = parser.body().data;
  p.received = parser.body().received;
  return p;
}

std::string describe(const Parsed& p) {
  return "complete=" + std::to_string(p.result.complete) + " error=" + p.result.error.message() +
         " consumed=" + std::to_string(p.result.consumed) + " body=" + show(p.body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t mode = data[0];
  const size_t contentLength = data[1] | (data[2] << 8);
  const std::string_view body = velto::fuzz::asText(data + 3, size - 3);
  const bool lengthFraming = mode & 0x40;
  const bool both = mode & 0x80;

  std::string head = "POST /iclock/cdata?SN=A&table=ATTLOG HTTP/1.1\r\nHost: h\r\n";
  if (lengthFraming || both) head += "Content-Length: " + std::to_string(contentLength) + "\r\n";
  if (!lengthFraming || both) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";
  const std::string message = head + std::string(body);

  const Parsed whole = parse(message, message.size());
  const Parsed split = parse(message, 1 + (mode & 0x3f));
  FUZZ_CHECK(whole.result.complete == split.result.complete && whole.body == split.body &&
                 (!whole.result.complete || whole.result.consumed == split.result.consumed),
             "whole: " + describe(whole) + "\nin reads: " + describe(split));
  if (!whole.result.complete) return 0;
  FUZZ_CHECK(whole.received == whole.body.size(), describe(whole));

  if (lengthFraming && !both) {
    FUZZ_CHECK(body.size() >= contentLength && whole.body == body.substr(0, contentLength) &&
                   whole.result.consumed == head.size() + contentLength,
               describe(whole));
    return 0;
  }
  const std::optional<Decoded> expected = dechunk(body);
  FUZZ_CHECK(expected && expected->body == whole.body &&
                 whole.result.consumed == head.size() + expected->end,
             "parser: " + describe(whole) + "\nreference: " +
                 (expected ? show(expected->body) + " ending at " +
                                 std::to_string(head.size() + expected->end)
                           : std::string("refused")));
  return 0;
}
