// Reason phrases and text helpers of the server's own replies.
#include "http/status_text.h"

#include "http/headers.h"

namespace velto::http {

namespace {

// `text` views a literal, so statusText() can hand it out without a copy or a lifetime concern.
struct Reason {
  int status;
  std::string_view text;
};

// Wire texts: fixed, do not change.
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

// A linear search, so the table's order does not affect the result. The empty view for an unlisted
// code, such as 306, is what statusLine() tests to choose its fallback wording.
std::string_view statusText(int status) {
  for (const Reason& reason : kReasons) {
    if (reason.status == status) return reason.text;
  }
  return {};
}

// `version` is 11 for HTTP/1.1 and 10 for HTTP/1.0; anything above 11 is also written as 1.1. (10,
// 404) gives "HTTP/1.0 404 Not Found".
std::string statusLine(unsigned version, int status) {
  std::string line = version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  const std::string code = std::to_string(status);
  line += code;
  line += ' ';
  const std::string_view text = statusText(status);
  // The code then appears twice: 299 gives "HTTP/1.1 299 status code 299".
  if (text.empty()) {
    line += "status code ";
    line += code;
  } else {
    line += text;
  }
  // Ends this line only; the headers and the blank line that closes the head are the caller's to
  // add.
  line += "\r\n";
  return line;
}

// Works in one pass over the input, so the '&' of an entity just written is not escaped again.
// Text that is already escaped is escaped once more: "&lt;" becomes "&amp;lt;". Other bytes are
// copied as they are, which leaves UTF-8 sequences whole.
std::string htmlEscape(std::string_view text) {
  std::string out;
  // A lower bound; each escape makes the result longer than the input.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Compares whole items, trimmed of spaces and tabs: "keep-alive, Upgrade" holds "upgrade", but
// "closed" does not hold "close". Parameters stay part of the item, so "gzip;q=1" does not match
// "gzip". An empty value holds nothing.
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    // The last item needs its own case: npos + 1 wraps to 0, so substr would return the whole
    // value again and the loop would never end.
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equalsIgnoreCase(item, token)) return true;
  }
  return false;
}

}  // namespace velto::http
