// Content sniffing: the media type of a reply body whose handler set no Content-Type, guessed
// from its first bytes after the usual browser signature rules.
#pragma once

#include <string_view>

namespace velto::http {

// How many leading bytes of a body take part in sniffing.
inline constexpr size_t kSniffLength = 512;

// The media type of `data` (only its first kSniffLength bytes are looked at). Total: an
// unknown binary body gives "application/octet-stream", a text body "text/plain;
// charset=utf-8".
std::string_view detectContentType(std::string_view data);

}  // namespace velto::http
