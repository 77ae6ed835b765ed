// Shared by the fuzz targets: a property check that stops the run with a readable report,
// and the cutting of one fuzz input into several texts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace velto::fuzz {

// Prints what failed and aborts, so that libFuzzer keeps the input as a crash.
[[noreturn]] inline void fail(const char* file, int line, const char* what,
                              const std::string& detail) {
  std::fprintf(stderr, "\n*** property failed at %s:%d: %s\n%s\n", file, line, what,
               detail.c_str());
  std::abort();
}

// A printable form of bytes for failure reports: C escapes for anything unusual.
inline std::string show(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}

// Texts cut from one input at a separator byte that rarely occurs in the texts themselves.
inline std::vector<std::string_view> cut(std::string_view data, char separator, size_t most) {
  std::vector<std::string_view> pieces;
  while (pieces.size() + 1 < most) {
    const size_t at = data.find(separator);
    if (at == std::string_view::npos) break;
    pieces.push_back(data.substr(0, at));
    data.remove_prefix(at + 1);
  }
  pieces.push_back(data);
  return pieces;
}

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace velto::fuzz

#define FUZZ_CHECK(cond, detail)                                           \
  do {                                                                     \
    if (!(cond)) ::velto::fuzz::fail(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)
