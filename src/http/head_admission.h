// The decision on a whole request head before routing, made once per request by the session:
// the head is normalised, parsed and its fields, target and path checked. Pure apart from the
// parser it fills, so that it can be tested and fuzzed without a connection.
#pragma once

#include <string>
#include <string_view>

#include "http/request_head.h"
#include "http/request_parser.h"

namespace velto::http {

// `head` is a whole head as sent (framed by findHeadEnd, within kHeaderLimit by
// judgeHeadSize); `parser` is fresh. Gives kAccept with the percent-decoded path in `path`,
// or the verdict that refuses the request. Body bytes are not `head`'s business: on kAccept
// the parser is ready for them.
HeadVerdict admitHead(std::string_view head, RequestParser& parser, std::string& path);

}  // namespace velto::http
