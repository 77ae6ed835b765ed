// Drives the request parser the way a connection does: bytes arrive a few at a time, the
// parser takes what it can, and what it leaves is offered again with the next bytes. Each
// offer is an exact-size heap copy, so AddressSanitizer reports any read past it.
#pragma once

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "http/request_parser.h"

namespace velto::fuzz {

struct FeedResult {
  bool complete = false;           // the header (or the whole message) was parsed
  boost::beast::error_code error;  // set when the parser refused the input
  size_t consumed = 0;             // bytes the parser took
};

// Feeds `input` in pieces of `step` bytes until the header (`headerOnly`) or the whole
// message is parsed, the parser fails, or the input runs out.
inline FeedResult feed(http::RequestParser& parser, std::string_view input, size_t step,
                       bool headerOnly) {
  namespace beast = boost::beast;
  FeedResult r;
  step = std::max<size_t>(step, 1);
  size_t available = std::min(step, input.size());
  int idle = 0;  // offers in a row that the parser neither took nor asked more for
  while (true) {
    if (headerOnly ? parser.is_header_done() : parser.is_done()) {
      r.complete = true;
      return r;
    }
    const std::string_view offered = input.substr(r.consumed, available - r.consumed);
    beast::error_code ec = beast::http::error::need_more;
    size_t taken = 0;
    if (!offered.empty()) {
      std::vector<char> window(offered.begin(), offered.end());
      taken = parser.put(boost::asio::buffer(window.data(), window.size()), ec);
      FUZZ_CHECK(taken <= window.size(), "took " + std::to_string(taken) + " of " +
                                             std::to_string(window.size()) + " bytes offered");
      r.consumed += taken;
    }
    if (ec == beast::http::error::need_more) {
      if (available == input.size()) return r;  // the peer sent no more
      available = std::min(available + step, input.size());
      idle = 0;
      continue;
    }
    if (ec) {
      r.error = ec;
      return r;
    }
    idle = taken == 0 ? idle + 1 : 0;
    FUZZ_CHECK(idle < 3, "the parser takes nothing and asks for nothing: " + show(offered));
  }
}

}  // namespace velto::fuzz
