// Percent-encoding of query values.
#include "query_text.h"

namespace velto::sim {

// Works byte by byte and keeps only unreserved characters: a space becomes "%20" and byte 0xC3
// "%C3". The unsigned type keeps both indexes into kHex between 0 and 15.
std::string encodeQueryValue(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

}  // namespace velto::sim
