// Head framing, normalisation and the field checks that come before routing.
#include "http/request_head.h"

#include <algorithm>

#include "http/headers.h"

namespace velto::http {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Call only after isHexDigit: no result marks a bad character. Setting bit 0x20 turns an
// upper-case letter into lower case, so 'B' (0x42) becomes 'b' (0x62) and gives 11.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

bool isUnreservedOrSubDelim(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// An empty name passes. A "%" is accepted only with two hex digits after it, and the escape is
// checked but not decoded.
bool isRegName(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%') {
      if (i + 2 >= name.size() || !isHexDigit(name[i + 1]) || !isHexDigit(name[i + 2])) {
        return false;
      }
      i += 2;
    } else if (!isUnreservedOrSubDelim(name[i])) {
      return false;
    }
  }
  return true;
}

// The inside of "[...]": an IPv6 address (with a zone, "%25eth0") or a future form; checked for
// its characters only.
bool isIpLiteral(std::string_view inside) {
  if (inside.empty()) return false;
  for (char c : inside) {
    if (!isUnreservedOrSubDelim(c) && c != ':' && c != '%') return false;
  }
  return true;
}

// The result is a view into the same text, empty when there is nothing but spaces and tabs.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// "\r\n\nGET" gives 3. A lone carriage return at the end of the data is not counted, since its
// line feed may still come. `at` never passes the end, so substr cannot throw.
size_t leadingEmptyLines(std::string_view data) {
  size_t at = 0;
  for (;;) {
    if (data.substr(at, 1) == "\n") {
      at += 1;
    } else if (data.substr(at, 2) == "\r\n") {
      at += 2;
    } else {
      return at;
    }
  }
}

HeadSize judgeHeadSize(size_t buffered, size_t end) {
  if (end == std::string_view::npos) {
    // A head that fits would have ended within its first kHeaderLimit bytes.
    return buffered >= kHeaderLimit ? HeadSize::kTooLarge : HeadSize::kIncomplete;
  }
  // The limit is inclusive: a head of exactly kHeaderLimit bytes is whole.
  return end > kHeaderLimit ? HeadSize::kTooLarge : HeadSize::kWhole;
}

// A line feed ends the head when the line before it is empty. In "A\r\n\r\n" the one at 2 follows
// "A", while the one at 4 steps back over its carriage return to the line feed at 2, so the size
// is 5. The look back may go before `from`, so an ending split between two reads is still found.
size_t findHeadEnd(std::string_view data, size_t from) {
  for (size_t lf = data.find('\n', from); lf != std::string_view::npos;
       lf = data.find('\n', lf + 1)) {
    size_t lineEnd = lf;
    if (lineEnd > 0 && data[lineEnd - 1] == '\r') --lineEnd;
    // A line feed at the very start has nothing before it and does not end a head;
    // leadingEmptyLines deals with such lines.
    if (lineEnd > 0 && data[lineEnd - 1] == '\n') return lf + 1;
  }
  return std::string_view::npos;
}

NormalizedHead normalizeHead(std::string_view head) {
  NormalizedHead out;
  // The version is the last word of the request line: "HTTP/" digit "." digit.
  size_t lineEnd = head.find('\n');
  if (lineEnd == std::string_view::npos) lineEnd = head.size();
  if (lineEnd > 0 && head[lineEnd - 1] == '\r') --lineEnd;
  const std::string_view line = head.substr(0, lineEnd);
  const size_t space = line.rfind(' ');
  const std::string_view version =
      space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  bool rewriteVersion = false;
  // All eight characters are checked before the digits are compared as characters. Any other shape
  // leaves rewriteVersion false and the text as sent.
  if (version.size() == 8 && version.starts_with("HTTP/") && isDigit(version[5]) &&
      version[6] == '.' && isDigit(version[7])) {
    if (version[5] >= '2') {
      out.verdict = HeadVerdict::kVersionUnsupported;
      return out;
    }
    // Only the minor digits 2 to 9 of major version 1 are rewritten; "HTTP/1.0" and "HTTP/1.1"
    // stay.
    rewriteVersion = version[5] == '1' && version[7] >= '2';
  }
  bool bareLineFeed = false;
  for (size_t lf = head.find('\n'); lf != std::string_view::npos; lf = head.find('\n', lf + 1)) {
    if (lf == 0 || head[lf - 1] != '\r') {
      bareLineFeed = true;
      break;
    }
  }
  // The usual head leaves here without a copy, with `text` empty, and the caller goes on with the
  // bytes it has.
  if (!rewriteVersion && !bareLineFeed) return out;

  // The extra eighth is only a guess at the number of added carriage returns; the string grows if
  // there are more.
  out.text.reserve(head.size() + (bareLineFeed ? head.size() / 8 : 0));
  for (size_t i = 0; i < head.size(); ++i) {
    if (rewriteVersion && i == space + 1) {
      out.text.append("HTTP/1.1");
      // Skips seven characters here and the eighth by the loop's own ++i, so the old version is
      // replaced exactly.
      i += version.size() - 1;
      continue;
    }
    // Looks at the input, not the output, so an existing CRLF is not doubled: "a\nb\r\n" becomes
    // "a\r\nb\r\n".
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) out.text.push_back('\r');
    out.text.push_back(head[i]);
  }
  return out;
}

// All fields are read before any verdict, because the rules depend on counts over repeated fields
// and not on their order.
HeadVerdict checkFields(unsigned version,
                        const std::vector<std::pair<std::string, std::string>>& fields) {
  int hosts = 0;
  bool hostValid = true;
  bool hasLength = false;
  bool hasCoding = false;
  int codings = 0;
  bool onlyChunked = true;
  for (const auto& [name, value] : fields) {
    if (equalsIgnoreCase(name, "Host")) {
      ++hosts;
      // One bad Host value keeps hostValid false, whatever follows it.
      hostValid = hostValid && isValidHost(trim(value));
    } else if (equalsIgnoreCase(name, "Content-Length")) {
      hasLength = true;
    } else if (equalsIgnoreCase(name, "Transfer-Encoding")) {
      hasCoding = true;
      size_t start = 0;
      while (start <= value.size()) {
        // The cap at value.size() turns a missing comma into the end of the text; start then
        // becomes size + 1 and ends the loop. Without it, npos + 1 would wrap to 0 and start over.
        const size_t comma = std::min(value.find(',', start), value.size());
        const std::string_view coding = trim(std::string_view(value).substr(start, comma - start));
        start = comma + 1;
        if (coding.empty()) continue;  // empty list elements do not count
        ++codings;
        if (!equalsIgnoreCase(coding, "chunked")) onlyChunked = false;
      }
    }
  }
  if (hosts > 1 || !hostValid || (hosts == 0 && version >= 11)) return HeadVerdict::kBadRequest;
  // Comes before the coding check, so "gzip" beside Content-Length is answered with 400 and not
  // 501.
  if (hasCoding && hasLength) return HeadVerdict::kBadRequest;
  // Codings are counted over all Transfer-Encoding fields: two fields of "chunked" make 2, and a
  // field with no coding makes 0; both are refused.
  if (hasCoding && (!onlyChunked || codings != 1)) return HeadVerdict::kNotImplemented;
  return HeadVerdict::kAccept;
}

bool isValidHost(std::string_view value) {
  if (value.empty()) return true;
  std::string_view port;
  // Brackets are handled first, since the colons of an IPv6 address would otherwise be taken for
  // the start of a port.
  if (value.front() == '[') {
    const size_t close = value.find(']');
    // For "[::1]:80", close is 4, the inside is the 3 characters "::1", and ":80" is left as the
    // port.
    if (close == std::string_view::npos || !isIpLiteral(value.substr(1, close - 1))) return false;
    port = value.substr(close + 1);
  } else {
    const size_t colon = value.find(':');
    if (!isRegName(value.substr(0, colon))) return false;
    // The port keeps its colon, so that the check below serves both branches and also refuses text
    // right after a bracket, as in "[::1]x".
    port = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
  }
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  // "host:" passes, with no digits to check. "a:80:90" fails at its second colon, because the name
  // was cut at the first.
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// After decoding, "%2F" can no longer be told from a plain slash, so anything that depends on the
// difference must look at the raw path.
std::optional<std::string> decodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    // The digits must be checked here, because hexValue would turn other characters into wrong
    // numbers without a sign of it.
    if (i + 2 >= path.size() || !isHexDigit(path[i + 1]) || !isHexDigit(path[i + 2])) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(hexValue(path[i + 1]) * 16 + hexValue(path[i + 2])));
    i += 2;
  }
  return out;
}

}  // namespace velto::http
