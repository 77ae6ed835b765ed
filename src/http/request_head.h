// The request head as it arrives on the wire, before the protocol parser sees it: where it
// ends, the forms of it that the parser does not take but HTTP/1.1 servers accept, and the
// checks on its fields that decide whether a handler may see the request at all. All
// functions are pure and total.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::http {

// The request line and every header byte, up to and including the empty line that ends them,
// may take this many bytes (1 MiB and 4 KiB of slack).
inline constexpr size_t kHeaderLimit = (1u << 20) + 4096;

// The most the head becomes once normalised (below): a carriage return added before each bare
// line feed at most doubles it. The protocol parser takes heads up to this size, so that the
// head-size limit is decided by judgeHeadSize alone, on the head as sent.
inline constexpr size_t kNormalizedHeaderLimit = 2 * kHeaderLimit;

// Where a head stands once `buffered` bytes of it have come and findHeadEnd gave `end` for
// them: whole, still coming, or beyond kHeaderLimit (431). The limit counts the bytes as
// sent, whatever the line ends; the empty lines skipped before a request line do not count.
enum class HeadSize { kIncomplete, kWhole, kTooLarge };
HeadSize judgeHeadSize(size_t buffered, size_t end);

// The number of line feeds and carriage return/line feed pairs that open `data` (empty lines
// before a request line, which are skipped).
size_t leadingEmptyLines(std::string_view data);

// The size of the head at the start of `data`: up to and including the empty line that ends
// it, where every line may end in CRLF or in a bare LF. npos while the empty line has not come.
// Scanning starts at `from` (the size examined before), so that a head arriving in many reads
// is scanned once.
size_t findHeadEnd(std::string_view data, size_t from = 0);

// What the server does with a request before any handler.
enum class HeadVerdict {
  kAccept,
  kBadRequest,          // 400, then close
  kVersionUnsupported,  // 505, then close
  kNotImplemented,      // 501 (a transfer coding the server cannot decode), then close
};

// The head in the form the protocol parser reads: every bare LF becomes CRLF, and a request
// line of HTTP/1.2 to HTTP/1.9 says HTTP/1.1 (they are served as such). `text` is empty when
// the head can be parsed as sent. A major version of 2 or more is kVersionUnsupported; any
// other fault is left to the parser.
struct NormalizedHead {
  HeadVerdict verdict = HeadVerdict::kAccept;
  std::string text;
};
NormalizedHead normalizeHead(std::string_view head);

// The checks on the parsed header fields: `Host` (exactly one on HTTP/1.1, at most one
// before, and a valid host), and `Transfer-Encoding` (only "chunked", alone, and never beside
// `Content-Length`). `version` is 10 or 11.
HeadVerdict checkFields(unsigned version,
                        const std::vector<std::pair<std::string, std::string>>& fields);

// Whether `value` is a valid Host field value: empty, or host [":" port] with an IP literal in
// brackets, an IPv4 address or a registered name of unreserved, sub-delimiter and
// percent-escaped characters.
bool isValidHost(std::string_view value);

// The path with its percent escapes decoded ("+" stays), or nothing for a malformed escape.
std::optional<std::string> decodePath(std::string_view path);

}  // namespace velto::http
