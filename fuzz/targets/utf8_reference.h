// A plain UTF-8 decoder for the targets' reference checks, written from the encoding rules
// (bit patterns, shortest form, no surrogates, nothing above U+10FFFF) rather than from the
// byte-range tables that the service uses.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace velto::fuzz {

// The code point of the valid sequence that starts at `at`, and its length; -1 and length 1
// for a byte that does not start one.
inline std::pair<long, size_t> decodeAt(std::string_view s, size_t at) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[at + k]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) return {lead, 1};
  const size_t len = lead >= 0xF8 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (len == 0 || at + len > s.size()) return {-1, 1};
  long cp = lead & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {-1, 1};
    cp = cp << 6 | (b(k) & 0x3F);
  }
  const long least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
inline std::string replaceInvalid(std::string_view s) {
  std::string out;
  for (size_t at = 0; at < s.size();) {
    const auto [cp, len] = decodeAt(s, at);
    if (cp < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(at, len));
    }
    at += len;
  }
  return out;
}

}  // namespace velto::fuzz
