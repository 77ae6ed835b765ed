// Reason phrases, the replies the server writes on its own when a request cannot be parsed,
// and the small text helpers of the server's own replies.
#pragma once

#include <string>
#include <string_view>

namespace velto::http {

// The reason phrase of `status`, or the empty text for a code without one.
std::string_view statusText(int status);

// The status line of a reply: "HTTP/1.1 200 OK\r\n"; a code without a reason phrase is
// written as "status code N".
std::string statusLine(unsigned version, int status);

// Whole replies to requests that cannot be parsed; the connection is closed after them.
// Fixed, do not change.
inline constexpr std::string_view kBadRequestReply =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
inline constexpr std::string_view kHeaderTooLargeReply =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
inline constexpr std::string_view kNotImplementedReply =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n501 Not Implemented";
inline constexpr std::string_view kVersionNotSupportedReply =
    "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n505 HTTP Version Not Supported";

// The interim reply that asks a client to send the body it announced. Fixed, do not change.
inline constexpr std::string_view kContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";

// Escapes & < > " ' for use inside an HTML attribute.
std::string htmlEscape(std::string_view text);

// True when the comma-separated header value `value` holds `token`, compared without case.
bool hasToken(std::string_view value, std::string_view token);

}  // namespace velto::http
